// The file and folder calls as both builds see them: positional reads, create-new, identity,
// listing, folders, rename and the Windows kind rule.
#include "os/file.h"
#include "os/path.h"
#include "os/system.h"

#include "tests/os/folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace ostest;

// Test data in which a read from the wrong offset shows. The step of 7 visits all 26 letters
// before one repeats, and i / 26 shifts each following row by one: byte 0 is 'a', byte 1 is 'h',
// byte 26 is 'b' and not 'a' again. The whole repeats only after 26 * 26 = 676 bytes, which
// divides neither 4096 nor 32768, so being off by one such block shows too. It yields only
// lower-case letters, which leaves '#' free as a marker.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; i++)
        s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return s;
}

// ASSERT cannot be used in a function that returns a value, so a failure is recorded with EXPECT
// and a closed File is returned. Callers that would go on for long check isOpen first.
os::File openOrFail(const std::string& path) {
    auto f = os::File::openRead(path);
    EXPECT_TRUE(f.has_value()) << path << ": " << (f ? "" : f.error().message());
    return f ? std::move(*f) : os::File{};
}

// ---- positional reads ----

TEST(FileRead, ReadAtGivesTheBytesAtEachOffset) {
    tmpFolder t;
    const std::string data = pattern(10000);
    put(t / "data", data);
    os::File f = openOrFail(t / "data");
    ASSERT_TRUE(f.isOpen());

    // The cases stand around the end at 10000: a read that crosses it is cut (9990 + 100 gives
    // 10), and one that starts at or after it succeeds with 0 bytes instead of failing. Asking for
    // 0 bytes also gives 0.
    struct {
        std::int64_t off;
        std::size_t n;
        std::size_t want; // bytes the read returns
    } cases[] = {
        {0, 16, 16},       {1, 1, 1},         {4096, 100, 100}, {9990, 100, 10},
        {9999, 1, 1},      {10000, 1, 0},     {10001, 50, 0},   {1LL << 40, 8, 0},
        {0, 10000, 10000}, {0, 20000, 10000}, {5000, 0, 0},
    };
    for (const auto& c : cases) {
        // One byte more than asked for, filled with a letter the pattern cannot contain. After a
        // read that reports k bytes, buf[k] must still be '#'; the extra byte makes that index
        // valid for a full read and for n = 0.
        std::vector<char> buf(c.n + 1, '#');
        auto got = f.readAt(buf.data(), c.n, c.off);
        ASSERT_TRUE(got.has_value()) << "offset " << c.off;
        EXPECT_EQ(*got, c.want) << "offset " << c.off << " n " << c.n;
        if (c.want > 0) {
            EXPECT_EQ(std::string(buf.data(), c.want),
                      data.substr(static_cast<std::size_t>(c.off), c.want))
                << "offset " << c.off;
        }
        EXPECT_EQ(buf[*got], '#') << "wrote past what it reported, offset " << c.off;
    }
    // Reads in any order give the same answers: no read depends on the one before.
    char a[4], b[4];
    // value_or turns a failed read into a count that cannot match, here 0 where 4 is expected.
    // Where 0 is the right answer, the tests use 99 for the same purpose.
    ASSERT_EQ(f.readAt(a, 4, 9000).value_or(0), 4u);
    ASSERT_EQ(f.readAt(b, 4, 0).value_or(0), 4u);
    EXPECT_EQ(std::string(a, 4), data.substr(9000, 4));
    EXPECT_EQ(std::string(b, 4), data.substr(0, 4));
}

// Reads in every order a reader can take: front to back, backwards, the same offset twice, past
// the end and back. The Windows build reads at the handle's own file pointer and moves it only
// when a read starts elsewhere; each read must still give exactly the bytes at its offset.
TEST(FileRead, InterleavedReadsGiveTheBytesAtTheirOffsets) {
    constexpr std::int64_t block = 32 * 1024;
    tmpFolder t;
    const std::string data = pattern(3 * block + 123);
    const auto size = static_cast<std::int64_t>(data.size());
    put(t / "data", data);
    os::File f = openOrFail(t / "data");
    ASSERT_TRUE(f.isOpen());

    // The order of the steps is the test: each is chosen by where the one before it ended. The
    // step past a gap reads 500 bytes from 2 * block + 7 and ends at 2 * block + 507, so the next,
    // at 2 * block + 100, goes back into it. Sorting or removing rows changes what the neighbours
    // cover.
    struct {
        const char* what;
        std::int64_t off;
        std::size_t n;
    } steps[] = {
        {.what = "the first block", .off = 0, .n = block},
        {.what = "the next block, where the last ended", .off = block, .n = block},
        {.what = "backwards to the start", .off = 0, .n = 100},
        {.what = "the same offset again", .off = 0, .n = 100},
        {.what = "forwards past a gap", .off = 2 * block + 7, .n = 500},
        {.what = "backwards into the last read", .off = 2 * block + 100, .n = 10},
        {.what = "a short read at the end", .off = size - 50, .n = block},
        {.what = "where the short read ended", .off = size, .n = 10},
        {.what = "past the end", .off = size + 4096, .n = 10},
        {.what = "back from past the end", .off = 5, .n = block},
        {.what = "a read of nothing", .off = block + 1, .n = 0},
        {.what = "at the offset of the read of nothing", .off = block + 1, .n = 4},
        {.what = "backwards by a block", .off = 5, .n = 1},
        {.what = "across the last block boundary", .off = 3 * block - 3, .n = 200},
        {.what = "the last byte", .off = size - 1, .n = 1},
        {.what = "the byte before it", .off = size - 2, .n = 1},
        {.what = "after a short read, the start again", .off = 0, .n = block},
    };
    for (const auto& s : steps) {
        // The bytes left after the offset, held between 0 and n. With a size of 98427, reading 200
        // from 3 * block - 3 = 98301 leaves 126; an offset 4096 past the end gives -4096, which
        // becomes 0. The arithmetic is signed so that this difference can be negative.
        const auto want = static_cast<std::size_t>(
            std::clamp<std::int64_t>(size - s.off, 0, static_cast<std::int64_t>(s.n)));
        std::vector<char> buf(s.n + 1, '#');
        auto got = f.readAt(buf.data(), s.n, s.off);
        ASSERT_TRUE(got.has_value()) << s.what << ": " << got.error().message();
        ASSERT_EQ(*got, want) << s.what;
        // substr throws when its start lies beyond the end, so the offset is capped at size, where
        // it gives an empty string.
        EXPECT_EQ(std::string(buf.data(), want),
                  data.substr(static_cast<std::size_t>(std::min(s.off, size)), want))
            << s.what;
        EXPECT_EQ(buf[want], '#') << s.what;
    }

    // A File that takes over another's handle reads at that handle's offsets, not at the
    // position its own old handle stood at.
    os::File g = openOrFail(t / "data");
    char a[16], b[16];
    // Leaves the two handles at different places: f has read up to 116 and g up to 5016. After the
    // move f reads at 116, just where its old handle stood. If the old position were kept along
    // with the new handle, no seek would seem needed and the bytes would come from 5016.
    ASSERT_EQ(f.readAt(a, 16, 100).value_or(0), 16u);
    ASSERT_EQ(g.readAt(b, 16, 5000).value_or(0), 16u);
    f = std::move(g);
    ASSERT_EQ(f.readAt(a, 16, 116).value_or(0), 16u);
    EXPECT_EQ(std::string(a, 16), data.substr(116, 16));
    // The same for move construction: the handle now stands at 132 after the last read, and h has
    // to read at 5016 all the same.
    os::File h(std::move(f));
    ASSERT_EQ(h.readAt(b, 16, 5016).value_or(0), 16u);
    EXPECT_EQ(std::string(b, 16), data.substr(5016, 16));
}

// One File read from several threads at once, each front to back from its own start: every read
// still gives the bytes at its own offset (on Windows the file pointer is shared by all of them).
TEST(FileRead, ReadsFromSeveralThreadsKeepTheirOffsets) {
    // The threads start at 0, 7, 14 and 21, so no two ask for the same offset, and bytes read at
    // another thread's place show as wrong. The 17 extra bytes make each last read a short one:
    // 17, 10 and 3 bytes for the first three threads, 4092 for the fourth.
    constexpr std::size_t block = 4096;
    constexpr int threads = 4;
    tmpFolder t;
    const std::string data = pattern(64 * block + 17);
    put(t / "data", data);
    const os::File f = openOrFail(t / "data");
    ASSERT_TRUE(f.isOpen());

    // One counter per thread, so the readers need no lock. They are looked at only after every
    // join, and the main thread alone reports failures.
    std::vector<int> wrong(threads, 0);
    std::vector<std::thread> readers;
    for (int i = 0; i < threads; ++i)
        readers.emplace_back([&, i] {
            std::vector<char> buf(block);
            // Many rounds, since a mix-up between threads depends on timing and a single pass
            // could miss it.
            for (int round = 0; round < 100; ++round)
                for (std::size_t off = static_cast<std::size_t>(i) * 7; off < data.size();
                     off += block) {
                    auto got = f.readAt(buf.data(), block, static_cast<std::int64_t>(off));
                    const std::size_t want = std::min(block, data.size() - off);
                    // The order matters: the result is looked into only if the read succeeded, and
                    // the bytes are compared only if the count is right, as the buffer otherwise
                    // still holds part of an earlier block.
                    if (!got || *got != want || std::memcmp(buf.data(), data.data() + off, want))
                        ++wrong[static_cast<std::size_t>(i)];
                }
        });
    for (auto& r : readers)
        r.join();
    for (int i = 0; i < threads; ++i)
        EXPECT_EQ(wrong[static_cast<std::size_t>(i)], 0) << "thread " << i;
}

// A file changed by someone else while it is read: every read gives what is at its offset at
// that moment, so a file cut short reads as short even where the last read ended.
TEST(FileRead, ReadsFollowAFileThatChanges) {
    tmpFolder t;
    put(t / "data", pattern(10000));
    os::File f = openOrFail(t / "data");
    char buf[100];
    ASSERT_EQ(f.readAt(buf, 100, 0).value_or(0), 100u);

    // The file is cut behind the open handle. The last read ended at 100, which is now past the
    // end, so going on from there gives 0 bytes. readFullAt gets 50 of its 100 bytes and reports
    // io_error, while readAt takes the same shortage as a plain short read.
    fs::resize_file(fsPath(t / "data"), 50);
    EXPECT_EQ(f.readAt(buf, 100, 100).value_or(99), 0u);
    EXPECT_EQ(os::readFullAt(f, buf, 100, 0), std::make_error_code(std::errc::io_error));
    ASSERT_EQ(f.readAt(buf, 100, 0).value_or(0), 50u);

    // Seeing the new bytes through f needs put to write into the same file; another file placed
    // under the name would leave f on the old one. The read starts at 50, where the last one
    // stopped at the former end.
    put(t / "data", std::string(300, 'z'));
    ASSERT_EQ(f.readAt(buf, 100, 50).value_or(0), 100u);
    EXPECT_EQ(std::string(buf, 100), std::string(100, 'z'));
    ASSERT_EQ(f.readAt(buf, 100, 0).value_or(0), 100u);
    EXPECT_EQ(std::string(buf, 100), std::string(100, 'z'));
}

// Writes to a new file between reads: each write still lands at the end, and a read where the
// last write ended finds nothing until the next write puts bytes there.
TEST(FileRead, ReadsBetweenWritesOfANewFile) {
    tmpFolder t;
    auto made = os::File::createNew(t / "out");
    ASSERT_TRUE(made.has_value()) << made.error().message();
    os::File f = std::move(*made);
    const std::string data = pattern(70000);

    char buf[64];
    ASSERT_FALSE(f.write(data.data(), 40000));
    // 40000 is the end of the file at this moment. The same read is made again after the next
    // write and must then find 10 bytes, so the earlier answer of "nothing here" may not be
    // remembered.
    EXPECT_EQ(f.readAt(buf, 10, 40000).value_or(99), 0u);
    ASSERT_FALSE(f.write(data.data() + 40000, 30000));
    ASSERT_EQ(f.readAt(buf, 10, 40000).value_or(0), 10u);
    EXPECT_EQ(std::string(buf, 10), data.substr(40000, 10));
    ASSERT_EQ(f.readAt(buf, 64, 69990).value_or(0), 10u);
    EXPECT_EQ(std::string(buf, 10), data.substr(69990, 10));
    ASSERT_FALSE(f.write("end", 3));
    // The file has grown to 70003 bytes, so from 69990 there are now 13: the ten seen before and
    // "end".
    ASSERT_EQ(f.readAt(buf, 64, 69990).value_or(0), 13u);
    EXPECT_EQ(std::string(buf, 13), data.substr(69990) + "end");
    ASSERT_FALSE(f.close());
    EXPECT_EQ(get(t / "out"), data + "end");
}

// A negative offset fails, unlike one past the end, which is an empty read. Only that there is an
// error is checked, not which one.
TEST(FileRead, NegativeOffsetIsAnError) {
    tmpFolder t;
    put(t / "data", "abc");
    os::File f = openOrFail(t / "data");
    char c;
    EXPECT_FALSE(f.readAt(&c, 1, -1).has_value());
}

TEST(FileRead, ReadAtNeverMovesTheWritePosition) {
    tmpFolder t;
    auto made = os::File::createNew(t / "out");
    ASSERT_TRUE(made.has_value()) << made.error().message();
    os::File f = std::move(*made);

    char buf[8];
    ASSERT_FALSE(f.write("abc", 3));
    ASSERT_EQ(f.readAt(buf, 2, 0).value_or(99), 2u);
    EXPECT_EQ(std::string(buf, 2), "ab");
    // The read before this ended at offset 2. If reads and writes shared one position, "def" would
    // land there and the file would hold "abdef"; it has to follow the "abc" already written.
    ASSERT_FALSE(f.write("def", 3));
    ASSERT_EQ(f.readAt(buf, 1, 1).value_or(99), 1u);
    EXPECT_EQ(buf[0], 'b');
    EXPECT_EQ(f.readAt(buf, 4, 6).value_or(99), 0u); // nothing there yet
    ASSERT_FALSE(f.write("g", 1));
    ASSERT_EQ(f.readAt(buf, 8, 0).value_or(0), 7u);
    EXPECT_EQ(std::string(buf, 7), "abcdefg");
    ASSERT_FALSE(f.sync());
    ASSERT_FALSE(f.close());
    EXPECT_EQ(get(t / "out"), "abcdefg");
}

// The system may take fewer bytes than it is given in one call, so write has to go on until all 3
// MiB are out. The file is closed explicitly because a close in the destructor has no way to
// return its error.
TEST(FileRead, LargeWriteArrivesWhole) {
    tmpFolder t;
    const std::string data = pattern(3 << 20);
    {
        auto f = os::File::createNew(t / "big");
        ASSERT_TRUE(f.has_value());
        ASSERT_FALSE(f->write(data.data(), data.size()));
        ASSERT_FALSE(f->close());
    }
    EXPECT_EQ(get(t / "big"), data);
}

TEST(FileRead, ReadFullAtAndSpans) {
    tmpFolder t;
    put(t / "data", "0123456789");
    os::File f = openOrFail(t / "data");

    char buf[16] = {};
    EXPECT_FALSE(os::readFullAt(f, buf, 10, 0));
    EXPECT_EQ(std::string(buf, 10), "0123456789");
    // Two bytes are left from offset 8, and readFullAt counts two out of three as a failure.
    // Asking for none at the very end succeeds, as nothing is lacking.
    EXPECT_EQ(os::readFullAt(f, buf, 3, 8), std::make_error_code(std::errc::io_error));
    EXPECT_EQ(os::readFullAt(f, buf, 1, 10), std::make_error_code(std::errc::io_error));
    EXPECT_FALSE(os::readFullAt(f, buf, 0, 10));

    // A window "23456" of the file.
    os::span s(f, 2, 5);
    // Offsets count from the start of the window: 3 is byte 5 of the file, and of the 16 bytes
    // asked for only "56" remain inside. Offsets at or past the window's length of 5 give an empty
    // read, though the file itself goes on.
    struct {
        std::int64_t off;
        std::size_t n;
        std::string want;
    } cases[] = {
        {0, 5, "23456"}, {0, 16, "23456"}, {3, 16, "56"}, {4, 1, "6"},
        {5, 1, ""},      {9, 4, ""},       {1, 2, "34"},
    };
    for (const auto& c : cases) {
        auto got = s.readAt(buf, c.n, c.off);
        ASSERT_TRUE(got.has_value()) << "span offset " << c.off;
        EXPECT_EQ(std::string(buf, *got), c.want) << "span offset " << c.off;
    }
    EXPECT_FALSE(os::readFullAt(s, buf, 5, 0));
    // The file has a sixth byte here, '7', but it lies outside the window, so the full read fails.
    EXPECT_EQ(os::readFullAt(s, buf, 6, 0), std::make_error_code(std::errc::io_error));
    // A span that reaches past the end of its source ends where the source does.
    os::span past(f, 8, 100);
    auto got = past.readAt(buf, 16, 0);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::string(buf, *got), "89");
    // Spans nest.
    os::span inner(s, 1, 2);
    // Offsets add up through the layers: 1 in inner's source plus 2 in the file makes byte 3. The
    // inner window ends after "34", although s still has "56" behind it.
    EXPECT_FALSE(os::readFullAt(inner, buf, 2, 0));
    EXPECT_EQ(std::string(buf, 2), "34");
    EXPECT_EQ(inner.readAt(buf, 4, 2).value_or(99), 0u);
}

// ---- create, open, identity ----

TEST(FileCreate, RefusesATakenName) {
    tmpFolder t;
    put(t / "taken", "old");
    auto again = os::File::createNew(t / "taken");
    ASSERT_FALSE(again.has_value());
    // The error keeps the system's own code, which differs between platforms. isExists is how
    // callers recognise a taken name without knowing those codes.
    EXPECT_EQ(again.error().category(), std::system_category());
    EXPECT_TRUE(os::isExists(again.error())) << again.error().message();
    EXPECT_EQ(get(t / "taken"), "old");

    auto first = os::File::createNew(t / "fresh");
    ASSERT_TRUE(first.has_value());
    // The first File is still open here, so a name is taken from the moment of creation, not from
    // the close.
    auto second = os::File::createNew(t / "fresh");
    ASSERT_FALSE(second.has_value());
    EXPECT_TRUE(os::isExists(second.error())) << second.error().message();
}

TEST(FileCreate, NonAsciiNamesReachTheFileSystem) {
    tmpFolder t;
    // The escaped bytes are one character that takes four bytes in UTF-8 and a pair of units in
    // UTF-16, so a conversion that handles only single units would break it. The listing has to
    // give the name back byte for byte.
    const std::string name = "Grüße-ä-\xF0\x9F\x8E\xAE.bin"; // with an emoji
    auto f = os::File::createNew(t / name);
    ASSERT_TRUE(f.has_value()) << f.error().message();
    ASSERT_FALSE(f->write("x", 1));
    ASSERT_FALSE(f->close());
    EXPECT_TRUE(fs::exists(fsPath(t / name)));
    EXPECT_EQ(get(t / name), "x");
    EXPECT_TRUE(os::exists(t / name));
    auto l = os::listDir(t.path());
    ASSERT_FALSE(l.error);
    ASSERT_EQ(l.entries.size(), 1u);
    EXPECT_EQ(l.entries[0].name, name);
}

TEST(FileOpen, MissingFileIsASystemError) {
    tmpFolder t;
    auto f = os::File::openRead(t / "none");
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().category(), std::system_category());
    EXPECT_NE(f.error().value(), 0);
    EXPECT_FALSE(os::isExists(f.error()));
}

TEST(FileOpen, MovesHandOverTheHandle) {
    tmpFolder t;
    put(t / "a", "A");
    put(t / "b", "B");
    os::File a = openOrFail(t / "a");
    os::File b = openOrFail(t / "b");
    os::File c(std::move(a));
    // Reading a moved-from File is intended here: it must be left closed, so that one handle has
    // one owner and is not closed twice.
    EXPECT_FALSE(a.isOpen());
    ASSERT_TRUE(c.isOpen());
    c = std::move(b); // closes the first file
    EXPECT_FALSE(b.isOpen());
    char ch = 0;
    ASSERT_EQ(c.readAt(&ch, 1, 0).value_or(0), 1u);
    EXPECT_EQ(ch, 'B');
    EXPECT_FALSE(c.close());
    EXPECT_FALSE(c.isOpen());
    EXPECT_FALSE(c.close()); // closing twice is harmless
}

// Both files have the same content and size, so only the identity can tell them apart. It must
// agree between two handles on one file, and between stat on a handle and lstat on the name.
TEST(FileStat, IdentityNamesTheFile) {
    tmpFolder t;
    put(t / "one", "12345");
    put(t / "two", "12345");
    os::File a1 = openOrFail(t / "one");
    os::File a2 = openOrFail(t / "one");
    os::File b = openOrFail(t / "two");
    auto s1 = a1.stat(), s2 = a2.stat(), s3 = b.stat();
    ASSERT_TRUE(s1 && s2 && s3);
    EXPECT_EQ(s1->id, s2->id);
    EXPECT_NE(s1->id, s3->id);
    EXPECT_EQ(s1->kind, os::kind::regular);
    EXPECT_EQ(s1->size, 5);

    auto l1 = os::lstat(t / "one");
    auto l2 = os::lstat(t / "two");
    ASSERT_TRUE(l1 && l2);
    EXPECT_EQ(l1->id, s1->id);
    EXPECT_EQ(l2->id, s3->id);
    EXPECT_EQ(l1->kind, os::kind::regular);
    EXPECT_EQ(l1->size, 5);

    // Another file put in place of the name is a different file. (Windows refuses to replace a
    // file that is still open, so the two handles on it are closed first.)
    ASSERT_FALSE(a1.close());
    ASSERT_FALSE(a2.close());
    // The identity goes with the file and not with its name: "one" now carries what "two" had.
    // Both files existed side by side when their identities were taken, so the two cannot be equal
    // through reuse.
    ASSERT_FALSE(os::renameReplace(t / "two", t / "one"));
    auto now = os::lstat(t / "one");
    ASSERT_TRUE(now.has_value());
    EXPECT_NE(now->id, s1->id);
    EXPECT_EQ(now->id, s3->id);
}

TEST(FileStat, SizeFollowsWrites) {
    tmpFolder t;
    auto f = os::File::createNew(t / "grow");
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->stat().value().size, 0);
    ASSERT_FALSE(f->write("hello", 5));
    // The new size shows before any close or sync, so write may not hold bytes back in a buffer of
    // its own.
    EXPECT_EQ(f->stat().value().size, 5);
    EXPECT_FALSE(f->chmod(0700));
}

TEST(FileStat, LstatOfFolderAndMissing) {
    tmpFolder t;
    fs::create_directory(fsPath(t / "sub"));
    auto d = os::lstat(t / "sub");
    ASSERT_TRUE(d.has_value()) << d.error().message();
    EXPECT_EQ(d->kind, os::kind::directory);
    auto m = os::lstat(t / "none");
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().category(), std::system_category());
}

// The result is a plain bool, so a path whose parent is missing too is simply false.
TEST(FileStat, Exists) {
    tmpFolder t;
    put(t / "f", "");
    fs::create_directory(fsPath(t / "d"));
    EXPECT_TRUE(os::exists(t / "f"));
    EXPECT_TRUE(os::exists(t / "d"));
    EXPECT_FALSE(os::exists(t / "none"));
    EXPECT_FALSE(os::exists(t / "none/deeper"));
}

// ---- folders ----

TEST(Folders, ListDirReportsKinds) {
    tmpFolder t;
    put(t / "file", "x");
    fs::create_directory(fsPath(t / "folder"));
    put(t / "folder/inner", "y");
    auto l = os::listDir(t.path());
    ASSERT_FALSE(l.error) << l.error.message();
    std::sort(l.entries.begin(), l.entries.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    // Two entries, because "." and ".." are left out and the listing does not go down into
    // "folder", where "inner" lies. They are sorted first, as a system promises no order.
    ASSERT_EQ(l.entries.size(), 2u);
    EXPECT_EQ(l.entries[0].name, "file");
    EXPECT_EQ(l.entries[0].kind, os::kind::regular);
    EXPECT_EQ(l.entries[1].name, "folder");
    EXPECT_EQ(l.entries[1].kind, os::kind::directory);

    fs::create_directory(fsPath(t / "empty"));
    auto none = os::listDir(t / "empty");
    EXPECT_FALSE(none.error) << none.error.message();
    EXPECT_TRUE(none.entries.empty());
}

// Listing a regular file fails just as a missing folder does. The entries stay empty, but an empty
// folder has none either, so callers must look at the error to tell the two apart.
TEST(Folders, ListDirOfMissingOrFileFails) {
    tmpFolder t;
    put(t / "file", "x");
    for (const char* name : {"none", "file"}) {
        auto l = os::listDir(t / name);
        EXPECT_TRUE(l.error) << name;
        EXPECT_EQ(l.error.category(), std::system_category()) << name;
        EXPECT_TRUE(l.entries.empty()) << name;
    }
}

// makeDir gives the "exists" error for a folder and for a file in its place, so that error alone
// does not prove there is a folder to use. It makes one level only: without the parent it fails
// with a different error, and making the parents is left to makeDirs.
TEST(Folders, MakeDirAndItsExistsError) {
    tmpFolder t;
    EXPECT_FALSE(os::makeDir(t / "d"));
    EXPECT_TRUE(fs::is_directory(fsPath(t / "d")));
    auto again = os::makeDir(t / "d");
    EXPECT_TRUE(os::isExists(again)) << again.value() << " " << again.message();
    put(t / "f", "");
    auto onFile = os::makeDir(t / "f");
    EXPECT_TRUE(os::isExists(onFile)) << onFile.value() << " " << onFile.message();
    auto noParent = os::makeDir(t / "x/y");
    EXPECT_TRUE(noParent);
    EXPECT_FALSE(os::isExists(noParent));
}

TEST(Folders, MakeDirs) {
    tmpFolder t;
    put(t / "file", "x");
    // The rows run in order in one folder and build on each other: the second "a/b/c" finds the
    // first one's work, and "a/b/../z" goes through the "a/b" made before it and ends as "a/z". A
    // regular file fails both as the last part and as a parent.
    struct {
        std::string path;
        bool ok;
    } cases[] = {
        {"a/b/c", true},   {"a/b/c", true}, // already there
        {"a/b", true},     {"a/b2/c/", true},   {"file", false},
        {"file/x", false}, {"file/x/y", false}, {"a/b/../z", true},
    };
    for (const auto& c : cases) {
        auto ec = os::makeDirs(t / c.path);
        EXPECT_EQ(!ec, c.ok) << c.path << ": " << ec.message();
        if (c.ok) {
            EXPECT_TRUE(fs::is_directory(fsPath(t / c.path))) << c.path;
        }
    }
    EXPECT_TRUE(fs::is_regular_file(fsPath(t / "file")));
    EXPECT_TRUE(fs::is_directory(fsPath(t / "a/z")));
    EXPECT_FALSE(os::makeDirs(t.path()));
}

TEST(Folders, RenameReplaceAndRemove) {
    tmpFolder t;
    put(t / "new", "new content");
    put(t / "old", "old");
    ASSERT_FALSE(os::renameReplace(t / "new", t / "old"));
    EXPECT_EQ(get(t / "old"), "new content");
    EXPECT_FALSE(fs::exists(fsPath(t / "new")));

    ASSERT_FALSE(os::renameReplace(t / "old", t / "moved"));
    EXPECT_EQ(get(t / "moved"), "new content");
    // "old" was moved away just above, so there is no source any more and the rename must report
    // an error.
    EXPECT_TRUE(os::renameReplace(t / "old", t / "again"));

    EXPECT_FALSE(os::removeFile(t / "moved"));
    EXPECT_FALSE(fs::exists(fsPath(t / "moved")));
    auto ec = os::removeFile(t / "moved");
    EXPECT_TRUE(ec);
    EXPECT_EQ(ec.category(), std::system_category());
}

// ---- the Windows kind rule ----

TEST(WindowsKind, Table) {
    // Attribute bits, combined with | in the rows. rp is the one that makes the tag count: without
    // it even a symlink tag leaves a plain file plain.
    constexpr std::uint32_t dir = 0x10, dev = 0x40, rp = 0x400, archive = 0x20, normal = 0x80,
                            readonly = 0x1, hidden = 0x2;
    // The cloud tags differ only in the fourth hex digit from the right, which gives sixteen:
    // clearing it turns 0x9000F01A, and the 0x9000701A used below, into 0x9000001A. cloudOther
    // differs in the last digit and cloudHigh in one further left, so neither may match.
    constexpr std::uint32_t dedup = 0x80000013, symlink = 0xA000000C, mount = 0xA0000003,
                            cloud = 0x9000001A, appExec = 0x8000001B, wof = 0x80000017,
                            cloud1 = 0x9000101A, cloudF = 0x9000F01A, cloudOther = 0x9000001B,
                            cloudHigh = 0x9001001A, onedriveOld = 0x80000021, wci = 0x80000018,
                            projfs = 0x9000001C, lxSymlink = 0xA000001D, afUnix = 0x80000023;
    // With rp set, a symlink or mount tag gives symlink, also on a folder. The content tags give
    // regular only when neither dir nor dev is set, and everything else falls to other, so an
    // unknown tag is not taken for a plain file.
    struct {
        std::uint32_t attrs, tag;
        os::kind want;
    } cases[] = {
        {normal, 0, os::kind::regular},
        {archive, 0, os::kind::regular},
        {archive | readonly | hidden, 0, os::kind::regular},
        {0, 0, os::kind::regular},
        {archive, symlink, os::kind::regular}, // a tag without the attribute means nothing
        {dir, 0, os::kind::directory},
        {dir | readonly, 0, os::kind::directory},
        {dev, 0, os::kind::other},
        {archive | rp, dedup, os::kind::regular},
        {rp, dedup, os::kind::regular},
        {archive | rp, symlink, os::kind::symlink},
        {dir | rp, symlink, os::kind::symlink},
        {dir | rp, mount, os::kind::symlink},
        {dir | rp, dedup, os::kind::other},
        {dir | rp, 0, os::kind::other}, // what Wine shows for a link to a folder
        // Tags that hold the file's own content: cloud files (all sixteen variants) and
        // system-compressed (WOF) files read like plain files; a folder behind them does not.
        {archive | rp, cloud, os::kind::regular},
        {archive | rp, cloud1, os::kind::regular},
        {archive | rp, cloudF, os::kind::regular},
        {rp | readonly, 0x9000701A, os::kind::regular},
        {archive | rp, wof, os::kind::regular},
        {dir | rp, cloud, os::kind::other},
        {dir | rp, wof, os::kind::other},
        {dev | rp, cloud, os::kind::other},
        // Near the cloud tags but not of them, and every other tag: not plain.
        {archive | rp, cloudOther, os::kind::other},
        {archive | rp, cloudHigh, os::kind::other},
        {archive | rp, onedriveOld, os::kind::other},
        {archive | rp, wci, os::kind::other},
        {archive | rp, projfs, os::kind::other},
        {archive | rp, lxSymlink, os::kind::other},
        {archive | rp, afUnix, os::kind::other},
        {archive | rp, 0xFFFFFFFF, os::kind::other},
        {archive | rp, appExec, os::kind::other},
        {archive | rp, 0, os::kind::other},
        {dev | rp, dedup, os::kind::other},
    };
    // windowsKind works on the two numbers alone and asks no file system, so the rule can be
    // tested on any platform. EXPECT lets every row run, and the message names the failing one by
    // its bits.
    for (const auto& c : cases)
        EXPECT_EQ(os::windowsKind(c.attrs, c.tag), c.want)
            << std::hex << "attributes 0x" << c.attrs << " tag 0x" << c.tag;
}

} // namespace
