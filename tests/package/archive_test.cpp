// The ZIP reader over archives written at test time: what the end records let through before
// the directory is read, the walk over the directory's records, the local header in front of an
// entry's data, and entries read back, stored and deflated.
#include "package/archive.h"

#include "os/file.h"
#include "package/errors.h"
#include "tests/support/fixtures.h"
#include "tests/support/zipwriter.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using fixtures::bytes;
using fixtures::fileItem;
using fixtures::folderItem;
using fixtures::readEntry;
using fixtures::zipFile;
using fixtures::zipItem;
using fixtures::zipOptions;

// An archive's bytes in a file of a folder of its own, open for reading.
struct written {
    fixtures::tempDir dir;
    os::File file;
    std::int64_t size = 0;
};

// False, with the failure reported, when the file cannot be opened again.
bool writeArchive(written& w, const bytes& data) {
    const std::string path = w.dir / "a.zip";
    fixtures::writeFile(path, data);
    auto f = os::File::openRead(path);
    EXPECT_TRUE(f);
    if (!f) return false;
    w.file = std::move(*f);
    w.size = static_cast<std::int64_t>(data.size());
    return true;
}

struct opened : written {
    std::optional<package::archive> zip;
};

void openArchive(opened& o, const zipFile& zf) {
    ASSERT_TRUE(writeArchive(o, zf.data));
    auto z = package::archive::open(o.file, o.size);
    ASSERT_TRUE(z);
    o.zip.emplace(std::move(*z));
}

// Every record of the directory, or nothing when the walk refuses it.
std::optional<std::vector<package::zipEntry>> walkAll(const package::archive& zip) {
    std::vector<package::zipEntry> all;
    package::directory dir = zip.records();
    while (dir.next())
        all.push_back(dir.entry());
    if (dir.err()) return std::nullopt;
    return all;
}

// Little-endian fields written over an archive's bytes, and read from them.
void put(bytes& b, std::size_t at, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i)
        b.at(at + static_cast<std::size_t>(i)) = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint64_t get(const bytes& b, std::size_t at, int n) {
    std::uint64_t v = 0;
    for (int i = n; i-- > 0;)
        v = v << 8 | b.at(at + static_cast<std::size_t>(i));
    return v;
}

// Where the end records lie, and the directory they name.
std::size_t endAt(const zipFile& zf) {
    return zf.endRecord;
}
std::size_t end64At(const zipFile& zf) {
    return endAt(zf) - 20 - 56;
}
std::size_t locatorAt(const zipFile& zf) {
    return endAt(zf) - 20;
}
std::size_t directoryAt(const zipFile& zf) {
    const auto off = get(zf.data, endAt(zf) + 16, 4);
    return off == 0xFFFFFFFF ? get(zf.data, end64At(zf) + 48, 8) : off;
}

// The entry counts of the end record (on this disk, and in all), and of the ZIP64 end record.
void declareEntries(zipFile& zf, std::uint64_t n) {
    put(zf.data, endAt(zf) + 8, n, 2);
    put(zf.data, endAt(zf) + 10, n, 2);
}
void declareEntries64(zipFile& zf, std::uint64_t n) {
    put(zf.data, end64At(zf) + 24, n, 8);
    put(zf.data, end64At(zf) + 32, n, 8);
}

// One entry whose central record is larger than the tail in which the end record is searched,
// so that the directory begins in front of that tail: a read of the directory shows as a read
// below the tail's first byte.
zipItem bigRecord() {
    zipItem it = fileItem("g.bin", 100, 3);
    // One extra field of an unknown kind that fills the extra block's 65,535 bytes.
    it.extra = std::string("\x34\x12\xFB\xFF", 4) + std::string(0xFFFF - 4, 'x');
    return it;
}
constexpr std::size_t tailSize = 20 + 22 + 0xFFFF;

// An archive opened through a counting reader, which stays for a look at what the walk reads.
struct openedFromTail : written {
    std::optional<fixtures::countingReader> reader;
    std::optional<package::archive> zip;
};

// Opens zf through a counting reader and holds the end-record search to the tail: nothing in
// front of it read, and one read at most (two with ZIP64). Then the archive is refused with
// errUnsigned, or opened (t.zip), as `opens` says.
void openFromTail(openedFromTail& t, const zipFile& zf, bool zip64, bool opens) {
    ASSERT_TRUE(writeArchive(t, zf.data));
    fixtures::countingReader& reader = t.reader.emplace(t.file);

    auto zip = package::archive::open(reader, t.size);

    EXPECT_GE(reader.lowest, t.size - static_cast<std::int64_t>(tailSize))
        << "the end records are in the tail";
    EXPECT_LE(reader.reads, zip64 ? 2 : 1);
    if (!opens) {
        ASSERT_FALSE(zip) << "opened, count " << zip->count();
        EXPECT_EQ(zip.error(), package::errUnsigned);
        return;
    }
    ASSERT_TRUE(zip) << zip.error().message();
    t.zip.emplace(std::move(*zip));
}

// The end records alone decide what is let through before the directory is read: an archive
// refused here is refused having read no byte in front of its tail (and, for ZIP64, of its
// ZIP64 end record, which lies in the tail here). Each row changes one field of a sound archive
// whose one central record lies partly in front of the tail.
TEST(archive, endRecordsAreScreenedBeforeTheDirectoryIsRead) {
    struct row {
        const char* name;
        bool zip64 = false;
        std::function<void(zipFile&)> change;
        bool opens;              // archive::open accepts the end records
        bool walks = false;      // and then the walk reads the directory through
        std::uint64_t count = 1; // what count() gives when it opens
    };
    const row rows[] = {
        {.name = "one entry declared over one record",
         .change = [](zipFile&) {},
         .opens = true,
         .walks = true},
        {.name = "1,025 entries declared over one record",
         .change = [](zipFile& zf) { declareEntries(zf, 1025); },
         .opens = false},
        {.name = "1,024 entries declared over one record: let through, refused by the walk",
         .change = [](zipFile& zf) { declareEntries(zf, 1024); },
         .opens = true,
         .walks = false,
         .count = 1024},
        {.name = "65,535 entries declared, and no ZIP64 end record",
         .change = [](zipFile& zf) { declareEntries(zf, 0xFFFF); },
         .opens = false},
        {.name = "ZIP64: one entry declared over one record",
         .zip64 = true,
         .change = [](zipFile&) {},
         .opens = true,
         .walks = true},
        {.name = "ZIP64: 1,025 entries declared over one record",
         .zip64 = true,
         .change = [](zipFile& zf) { declareEntries64(zf, 1025); },
         .opens = false},
        {.name = "ZIP64: 2^40 entries declared over one record",
         .zip64 = true,
         .change = [](zipFile& zf) { declareEntries64(zf, std::uint64_t{1} << 40); },
         .opens = false},
        {.name = "ZIP64: the end record's count disagrees with the ZIP64 end record's",
         .zip64 = true,
         .change = [](zipFile& zf) { put(zf.data, endAt(zf) + 10, 2, 2); },
         .opens = false},
        {.name = "ZIP64: the end record's count agrees with the ZIP64 end record's",
         .zip64 = true,
         .change = [](zipFile& zf) { declareEntries(zf, 1); },
         .opens = true,
         .walks = true},
        {.name = "ZIP64: the locator names no ZIP64 end record",
         .zip64 = true,
         .change = [](zipFile& zf) { put(zf.data, locatorAt(zf) + 8, end64At(zf) - 1, 8); },
         .opens = false},
        {.name = "ZIP64: the ZIP64 end record would overlap the locator",
         .zip64 = true,
         .change = [](zipFile& zf) { put(zf.data, end64At(zf) + 4, 45, 8); },
         .opens = false},
        {.name = "ZIP64: a second disk",
         .zip64 = true,
         .change = [](zipFile& zf) { put(zf.data, end64At(zf) + 16, 1, 4); },
         .opens = false},
        {.name = "ZIP64: entries on this disk differ from entries in all",
         .zip64 = true,
         .change = [](zipFile& zf) { put(zf.data, end64At(zf) + 24, 2, 8); },
         .opens = false},
        {.name = "ZIP64: the directory runs into the ZIP64 end record",
         .zip64 = true,
         .change =
             [](zipFile& zf) {
                 put(zf.data, end64At(zf) + 40, get(zf.data, end64At(zf) + 40, 8) + 1, 8);
             },
         .opens = false},
        {.name = "number of this disk",
         .change = [](zipFile& zf) { put(zf.data, endAt(zf) + 4, 1, 2); },
         .opens = false},
        {.name = "disk where the directory starts",
         .change = [](zipFile& zf) { put(zf.data, endAt(zf) + 6, 1, 2); },
         .opens = false},
        {.name = "entries on this disk differ from entries in all",
         .change = [](zipFile& zf) { put(zf.data, endAt(zf) + 8, 2, 2); },
         .opens = false},
        {.name = "the directory runs into the end record",
         .change =
             [](zipFile& zf) {
                 put(zf.data, endAt(zf) + 12, get(zf.data, endAt(zf) + 12, 4) + 1, 4);
             },
         .opens = false},
        {.name = "the directory lies behind the end record",
         .change = [](zipFile& zf) { put(zf.data, endAt(zf) + 16, zf.data.size(), 4); },
         .opens = false},
        {.name = "a comment longer than what follows the end record",
         .change = [](zipFile& zf) { put(zf.data, endAt(zf) + 20, 1, 2); },
         .opens = false},
        {.name = "a byte other than zero behind the end record and its comment",
         .change = [](zipFile& zf) { zf.data.push_back(1); },
         .opens = false},
    };
    const auto check = [](const row& r) {
        zipOptions o;
        o.zip64End = r.zip64;
        zipFile zf = fixtures::makeZip({bigRecord()}, o);
        ASSERT_LT(directoryAt(zf), zf.data.size() - tailSize)
            << "the record reaches in front of the tail";
        r.change(zf);
        openedFromTail t;
        openFromTail(t, zf, r.zip64, r.opens);
        if (!t.zip) return;
        EXPECT_EQ(t.zip->count(), r.count);
        auto all = walkAll(*t.zip);
        EXPECT_EQ(all.has_value(), r.walks);
        EXPECT_LT(t.reader->lowest, t.size - static_cast<std::int64_t>(tailSize))
            << "the walk reads the directory";
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        check(r);
    }
}

// Which end record signature in the tail is the end record: the first whose record and comment
// end inside the file with nothing but zeros behind them (here: nothing at all); a tail that
// holds more than two signatures is refused.
TEST(archive, endRecordSearch) {
    struct row {
        const char* name;
        std::function<void(zipOptions&)> options;
        std::optional<std::uint64_t> count; // nothing: refused
        std::string second = "b.txt";       // the name of the second entry
        std::function<void(zipFile&)> change = [](zipFile&) {};
    };
    // The copy of the end record that closes the comment (endCopies = 1) made to name the first
    // entry alone: a directory as long as the first central record.
    const auto copyNamesTheFirstEntry = [](zipFile& zf) {
        const std::size_t copy = zf.data.size() - 22, dir = directoryAt(zf);
        const std::uint64_t first =
            46 + get(zf.data, dir + 28, 2) + get(zf.data, dir + 30, 2) + get(zf.data, dir + 32, 2);
        put(zf.data, copy + 8, 1, 2);
        put(zf.data, copy + 10, 1, 2);
        put(zf.data, copy + 12, first, 4);
    };
    const std::string emptyEnd = std::string("PK\x05\x06", 4) + std::string(18, '\0');
    // An end record whose comment, 127 bytes, would reach beyond the file wherever it stands.
    const std::string farEnd =
        std::string("PK\x05\x06", 4) + std::string(16, '\0') + std::string("\x7f\x00", 2);
    const row rows[] = {
        {.name = "an end record alone", .options = [](zipOptions&) {}, .count = 2},
        {.name = "an empty end record in the comment",
         .options = [&](zipOptions& o) { o.comment = "note " + emptyEnd; },
         .count = 2},
        {.name = "a copy in the comment",
         .options = [](zipOptions& o) { o.endCopies = 1; },
         .count = 2},
        // Two signatures that fit, each the start of a sound record, naming two directories.
        // The first is taken: its comment length says that the bytes behind it, the second
        // record among them, are its comment, as its writer wrote them. A reader that takes the
        // last that fits (Go's archive/zip) would list the first entry alone.
        {.name = "two records that fit, the second naming one entry: the first is the end record",
         .options = [](zipOptions& o) { o.endCopies = 1; },
         .count = 2,
         .change = copyNamesTheFirstEntry},
        // The second record above is sound: without the first one's signature it is the end
        // record, and one entry is listed.
        {.name = "the same without the first record's signature: the second is the end record",
         .options = [](zipOptions& o) { o.endCopies = 1; },
         .count = 1,
         .change =
             [&](zipFile& zf) {
                 copyNamesTheFirstEntry(zf);
                 put(zf.data, endAt(zf), 0x07054b50, 4);
             }},
        {.name = "two copies in the comment",
         .options = [](zipOptions& o) { o.endCopies = 2; },
         .count = {}},
        {.name = "a signature in the last name, whose comment would reach beyond the file",
         .options = [](zipOptions&) {},
         .count = 2,
         .second = "b" + farEnd},
        {.name = "ZIP64, with a copy in the comment",
         .options =
             [](zipOptions& o) {
                 o.zip64End = true;
                 o.endCopies = 1;
             },
         .count = 2},
    };
    // A row's failed assertion ends that row alone.
    const auto check = [](const row& r) {
        zipOptions o;
        r.options(o);
        zipFile zf =
            // The second entry's data keeps its local header, and the name in it, out of the
            // tail, where only its central record's copy of the name lies.
            fixtures::makeZip({fileItem("a.txt", 10, 1), fileItem(r.second, 70000, 2)}, o);
        r.change(zf);
        written w;
        ASSERT_TRUE(writeArchive(w, zf.data));
        auto zip = package::archive::open(w.file, w.size);
        if (!r.count) {
            ASSERT_FALSE(zip);
            EXPECT_EQ(zip.error(), package::errUnsigned);
            return;
        }
        ASSERT_TRUE(zip);
        EXPECT_EQ(zip->count(), *r.count);
        auto all = walkAll(*zip);
        ASSERT_TRUE(all);
        ASSERT_EQ(all->size(), *r.count);
        EXPECT_EQ((*all)[0].name, "a.txt");
        if (*r.count == 2) {
            EXPECT_EQ((*all)[1].name, r.second);
        }
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        check(r);
    }
}

// Bytes behind the end record and its comment. Zeros, as tools that write to a pipe or a tape
// pad their output to whole blocks, are let through; other bytes are refused. Every other rule
// of the end records stays: the tail read is the same (so padding takes room from the comment),
// the count of end record signatures, ZIP64, and a directory where the end records say. Each row
// is one archive whose one central record lies partly in front of the tail; what archive::open
// reads stays in the tail, and a directory it lets through is then walked.
TEST(archive, bytesBehindTheEndRecord) {
    struct row {
        const char* name;
        zipOptions options = {};
        std::function<void(zipFile&)> change = [](zipFile&) {};
        bool opens;
        bool walks = true;
    };
    const auto zeros = [](std::size_t n) { return std::string(n, '\0'); };
    const auto comment = [](zipFile& zf) { return get(zf.data, endAt(zf) + 20, 2); };
    const auto setComment = [](zipFile& zf, std::uint64_t n) {
        put(zf.data, endAt(zf) + 20, n, 2);
    };
    const row rows[] = {
        {.name = "one zero byte", .options = {.trailing = zeros(1)}, .opens = true},
        {.name = "seven zero bytes", .options = {.trailing = zeros(7)}, .opens = true},
        {.name = "zeros to a whole block of 10,240 bytes",
         .options = {.padTo = 10240},
         .opens = true},
        {.name = "ZIP64: zeros to a whole block of 10,240 bytes",
         .options = {.zip64End = true, .padTo = 10240},
         .opens = true},
        {.name = "a comment, then zeros to a whole block",
         .options = {.comment = "Playtest 5.8", .padTo = 10240},
         .opens = true},
        {.name = "a comment whose length takes in some of the zeros",
         .options = {.comment = "Playtest", .trailing = zeros(10)},
         .change = [&](zipFile& zf) { setComment(zf, comment(zf) + 4); },
         .opens = true},
        {.name = "a copy of the end record in the comment, then zeros",
         .options = {.endCopies = 1, .padTo = 10240},
         .opens = true},
        {.name = "the longest comment that leaves room for the zeros",
         .options = {.comment = std::string(0xFFFF - 100, 'c'), .trailing = zeros(100)},
         .opens = true},
        {.name = "a copy of the end record behind it and outside its comment: the copy is the end "
                 "record",
         .change =
             [](zipFile& zf) {
                 const bytes record(zf.data.begin() + static_cast<std::ptrdiff_t>(endAt(zf)),
                                    zf.data.end());
                 zf.data.insert(zf.data.end(), record.begin(), record.end());
             },
         .opens = true},
        // Refused.
        {.name = "the longest comment, then one zero byte: the end record lies in front of the "
                 "tail",
         .options = {.comment = std::string(0xFFFF, 'c'), .trailing = zeros(1)},
         .opens = false},
        {.name = "more zeros than the tail holds",
         .options = {.trailing = zeros(0xFFFF + 1)},
         .opens = false},
        {.name = "a byte other than zero", .options = {.trailing = "\x01"}, .opens = false},
        {.name = "zeros with one other byte among them",
         .options = {.trailing = zeros(500) + "\x80" + zeros(500)},
         .opens = false},
        {.name = "zeros, then text", .options = {.trailing = zeros(50) + "Ende\n"}, .opens = false},
        {.name = "a comment longer than the comment and the zeros behind it",
         .options = {.comment = "Playtest", .trailing = zeros(10)},
         .change = [&](zipFile& zf) { setComment(zf, comment(zf) + 11); },
         .opens = false},
        {.name = "three end record signatures, then zeros",
         .options = {.endCopies = 2, .padTo = 10240},
         .opens = false},
        {.name = "zeros, and a directory that runs into the end record",
         .options = {.padTo = 10240},
         .change =
             [](zipFile& zf) {
                 put(zf.data, endAt(zf) + 12, get(zf.data, endAt(zf) + 12, 4) + 1, 4);
             },
         .opens = false},
        {.name = "zeros, and a directory declared among them",
         .options = {.trailing = zeros(100)},
         .change =
             [](zipFile& zf) {
                 put(zf.data, endAt(zf) + 12, 0, 4);
                 put(zf.data, endAt(zf) + 16, endAt(zf) + 22 + 8, 4);
             },
         .opens = false},
        {.name = "zeros, and a directory one byte in front of where it lies",
         .options = {.padTo = 10240},
         .change = [](zipFile& zf) { put(zf.data, endAt(zf) + 16, directoryAt(zf) - 1, 4); },
         .opens = true,
         .walks = false},
        {.name = "ZIP64: zeros, and a directory one byte in front of where it lies",
         .options = {.zip64End = true, .padTo = 10240},
         .change = [](zipFile& zf) { put(zf.data, end64At(zf) + 48, directoryAt(zf) - 1, 8); },
         .opens = true,
         .walks = false},
    };
    const auto check = [](const row& r) {
        const zipOptions& o = r.options;
        zipFile zf = fixtures::makeZip({bigRecord()}, o);
        ASSERT_LT(directoryAt(zf), zf.data.size() - tailSize)
            << "the record reaches in front of the tail";
        if (o.padTo > 0) {
            ASSERT_GT(zf.data.size(), endAt(zf) + 22 + o.comment.size() + 22 * o.endCopies)
                << "no padding";
        }
        r.change(zf);
        openedFromTail t;
        openFromTail(t, zf, o.zip64End, r.opens);
        if (!t.zip) return;
        EXPECT_EQ(t.zip->count(), 1u);
        auto all = walkAll(*t.zip);
        EXPECT_EQ(all.has_value(), r.walks);
        if (all) {
            ASSERT_EQ(all->size(), 1u);
            EXPECT_EQ(all->at(0).name, "g.bin");
        }
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        check(r);
    }
}

TEST(archive, listsEntriesInDirectoryOrder) {
    opened o;
    openArchive(o, fixtures::makeZip(
                       {fileItem("z.txt", 100, 3), folderItem("a/"), fileItem("a/m.bin", 100, 3)}));
    ASSERT_TRUE(o.zip);
    ASSERT_EQ(o.zip->count(), 3u);
    package::directory dir = o.zip->records();
    const char* names[] = {"z.txt", "a/", "a/m.bin"};
    for (std::uint64_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(dir.next()) << i;
        EXPECT_EQ(dir.entry().name, names[i]);
        EXPECT_EQ(dir.entry().index, i);
    }
    EXPECT_FALSE(dir.next());
    EXPECT_FALSE(dir.err());
    EXPECT_FALSE(dir.next()) << "the end stays the end";
}

// What the walk hands out of each record, and the directories it refuses.
TEST(archive, directoryWalk) {
    struct row {
        const char* name;
        std::vector<zipItem> items;
        std::function<void(zipFile&)> change = [](zipFile&) {};
        std::function<void(zipOptions&)> options = [](zipOptions&) {};
        bool walks = true;
    };
    // Records of about 128 KiB each: four of them fill more than one block of the walk.
    std::vector<zipItem> wide;
    for (int i = 0; i < 4; ++i) {
        zipItem it = fileItem(std::string(0xFFFF - 1, static_cast<char>('a' + i)) + "/", 0, 1);
        it.extra = std::string("\x34\x12\xFB\xFF", 4) + std::string(0xFFFF - 4, 'x');
        wide.push_back(it);
    }
    zipItem z64 = fileItem("w.bin", 500, 8);
    z64.zip64 = true;
    const row rows[] = {
        {.name = "records across blocks", .items = wide},
        {.name = "ZIP64 extra fields",
         .items = {fileItem("a", 10, 1), z64},
         .options = [](zipOptions& o) { o.zip64End = true; }},
        {.name = "fewer records than declared",
         .items = {fileItem("a", 10, 1)},
         .options = [](zipOptions& o) { o.declaredCount = 2; },
         .walks = false},
        {.name = "more records than declared",
         .items = {fileItem("a", 10, 1), fileItem("b", 10, 1)},
         .options = [](zipOptions& o) { o.declaredCount = 1; },
         .walks = false},
        {.name = "no records declared over one",
         .items = {fileItem("a", 10, 1)},
         .options = [](zipOptions& o) { o.declaredCount = 0; },
         .walks = false},
        {.name = "a record without its signature",
         .items = {fileItem("a", 10, 1), fileItem("b", 10, 1)},
         .change = [](zipFile& zf) { zf.data[directoryAt(zf) + 46 + 1] = 'Q'; },
         .walks = false},
        {.name = "the last record cut by the directory's size",
         .items = {fileItem("a", 10, 1), fileItem("b", 10, 1)},
         .change =
             [](zipFile& zf) {
                 put(zf.data, endAt(zf) + 12, get(zf.data, endAt(zf) + 12, 4) - 1, 4);
             },
         .walks = false},
        {.name = "a size of all ones without a ZIP64 extra field",
         .items = {fileItem("a", 10, 1)},
         .change = [](zipFile& zf) { put(zf.data, directoryAt(zf) + 24, 0xFFFFFFFF, 4); },
         .walks = false},
        {.name = "a ZIP64 extra field short of the values it must hold",
         .items = {z64},
         .change =
             [](zipFile& zf) {
                 // The extra field's length, 24, made 16: the local header offset is missing.
                 put(zf.data, directoryAt(zf) + 46 + 5 + 2, 16, 2);
             },
         .options = [](zipOptions& o) { o.zip64End = true; },
         .walks = false},
    };
    // A row's failed assertion ends that row alone.
    const auto check = [&](const row& r) {
        zipOptions options;
        r.options(options);
        zipFile zf = fixtures::makeZip(r.items, options);
        r.change(zf);
        opened o;
        openArchive(o, zf);
        ASSERT_TRUE(o.zip);
        auto all = walkAll(*o.zip);
        if (!r.walks) {
            EXPECT_FALSE(all) << all->size() << " records";
            return;
        }
        ASSERT_TRUE(all);
        ASSERT_EQ(all->size(), r.items.size());
        for (std::size_t i = 0; i < r.items.size(); ++i) {
            const package::zipEntry& e = (*all)[i];
            const zipItem& it = r.items[i];
            EXPECT_EQ(e.index, i);
            EXPECT_EQ(e.name, it.name);
            EXPECT_EQ(e.method, it.method);
            EXPECT_EQ(e.crc, fixtures::crc32Of(it.data));
            EXPECT_EQ(e.size, it.data.size());
            EXPECT_EQ(e.compressedSize, it.data.size());
            EXPECT_EQ(e.localHeaderOffset, zf.localHeaders[i]);
            EXPECT_EQ(e.host, it.host);
            EXPECT_EQ(e.externalAttributes, it.attributes);
        }
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        check(r);
    }
}

TEST(archive, refusesWhatIsNoArchive) {
    written w;
    ASSERT_TRUE(writeArchive(w, fixtures::content(5000)));
    auto z = package::archive::open(w.file, w.size);
    ASSERT_FALSE(z);
    EXPECT_EQ(z.error(), package::errUnsigned);
}

TEST(archive, readsStoredAndDeflatedEntries) {
    zipItem stored = fileItem("s.bin", 300000, 7);
    zipItem deflated = fileItem("d.bin", 2000, 7);
    deflated.data = bytes(400000, 'q'); // compresses well, so the deflate path does real work
    for (std::size_t i = 0; i < deflated.data.size(); i += 97)
        deflated.data[i] = static_cast<std::uint8_t>(i);
    deflated.method = 8;
    const zipFile zf = fixtures::makeZip({stored, deflated});
    ASSERT_LT(zf.data.size(), stored.data.size() + deflated.data.size() / 2);
    opened o;
    openArchive(o, zf);
    ASSERT_TRUE(o.zip);
    auto all = walkAll(*o.zip);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 2u);
    for (std::size_t piece : {std::size_t{1000}, std::size_t{1} << 20}) {
        for (std::uint64_t i = 0; i < 2; ++i) {
            auto s = o.zip->openEntry((*all)[i]);
            ASSERT_TRUE(s);
            auto data = readEntry(*s, piece);
            ASSERT_TRUE(data) << "entry " << i;
            EXPECT_EQ(*data, i == 0 ? stored.data : deflated.data) << "entry " << i;
        }
    }
}

TEST(archive, damagedDataIsAReadError) {
    struct row {
        const char* name;
        std::function<void(zipItem&)> change;
        std::function<void(zipFile&)> damage = [](zipFile&) {};
    };
    const row rows[] = {
        {"stored, wrong CRC-32", [](zipItem& it) { it.crc = 0x12345678; }},
        {"deflated, wrong CRC-32",
         [](zipItem& it) {
             it.method = 8;
             it.crc = 0x12345678;
         }},
        {"stored, declared longer than its data",
         [](zipItem& it) { it.declaredSize = it.data.size() + 1; }},
        {"deflated, declared shorter than it inflates to",
         [](zipItem& it) {
             it.method = 8;
             it.declaredSize = it.data.size() - 1;
         }},
        {"deflated, damaged stream", [](zipItem& it) { it.method = 8; },
         [](zipFile& zf) {
             for (std::size_t k = 0; k < 16; ++k)
                 zf.data[zf.dataOffsets[0] + k] = 0xFF;
         }},
    };
    // A row's failed assertion ends that row alone.
    const auto check = [&](const row& r) {
        zipItem it = fileItem("g.bin", 5000, 7);
        r.change(it);
        zipFile zf = fixtures::makeZip({it});
        r.damage(zf);
        opened o;
        openArchive(o, zf);
        ASSERT_TRUE(o.zip);
        auto all = walkAll(*o.zip);
        ASSERT_TRUE(all);
        auto s = o.zip->openEntry(all->at(0));
        ASSERT_TRUE(s);
        auto data = readEntry(*s, 4096);
        EXPECT_FALSE(data) << "read " << data->size() << " bytes without an error";
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        check(r);
    }
}

TEST(archive, opensOnlyStoredAndDeflatedPlainEntries) {
    zipItem bzip2 = fileItem("b.bin", 2000, 7); // method 12 is written with the data as it is
    bzip2.method = 12;
    zipItem encrypted = fileItem("e.bin", 2000, 7);
    encrypted.flags = 0x0001;
    opened o;
    openArchive(o, fixtures::makeZip({bzip2, encrypted}));
    ASSERT_TRUE(o.zip);
    auto all = walkAll(*o.zip);
    ASSERT_TRUE(all);
    for (const package::zipEntry& e : *all) {
        auto s = o.zip->openEntry(e);
        EXPECT_FALSE(s) << "entry " << e.index;
    }
}

// Where an entry's stored data begins: past its local header, whatever name and extra field
// lengths that header holds, found in one read of its fixed 30 bytes; an entry whose central
// record names no local header has none, and one that names a place behind the start of the
// central directory is refused without a read.
TEST(archive, dataOffsetIsPastTheLocalHeader) {
    zipItem named = fileItem("a folder/and a longer name.bin", 300, 5);
    named.extra = std::string("UT\x05\x00\x01\x00\x00\x00\x00", 9); // extended timestamp
    zipItem deflated = fileItem("d.bin", 3000, 6);
    deflated.method = 8;
    zipItem wide = fileItem("w.bin", 500, 8);
    wide.zip64 = true;
    zipItem astray = fileItem("astray.bin", 200, 9);
    astray.localOffset = 1; // inside the first local header
    zipItem beyond = fileItem("beyond.bin", 200, 9);
    beyond.localOffset = 1 << 20; // behind the end of the file
    fixtures::zipOptions options;
    options.zip64End = true;
    const zipFile zf = fixtures::makeZip(
        {fileItem("s.bin", 200, 4), named, deflated, wide, astray, beyond}, options);
    ASSERT_LT(zf.data.size(), std::size_t{1} << 20);

    written w;
    ASSERT_TRUE(writeArchive(w, zf.data));
    fixtures::countingReader reader(w.file);
    auto zip = package::archive::open(reader, w.size);
    ASSERT_TRUE(zip) << zip.error().message();
    ASSERT_EQ(zip->count(), 6u);
    auto all = walkAll(*zip);
    ASSERT_TRUE(all);
    for (std::uint64_t i = 0; i < zip->count(); ++i) {
        SCOPED_TRACE(i);
        reader.reads = 0;
        reader.bytesAsked = 0;
        auto at = zip->dataOffset((*all)[i]);
        EXPECT_EQ(reader.reads, i == 5 ? 0 : 1);
        EXPECT_EQ(reader.bytesAsked, i == 5 ? 0u : 30u);
        if (i < 4) {
            ASSERT_TRUE(at) << at.error().message();
            EXPECT_EQ(*at, static_cast<std::int64_t>(zf.dataOffsets[i]));
        } else {
            ASSERT_FALSE(at) << "offset " << *at;
            EXPECT_EQ(at.error(), package::errUnsigned);
        }
    }
}

// The local header against the entry's central record: where it lies, and what of it must
// agree. Each row changes the local header (or the record) of an archive of two stored
// entries and looks at the second; want is the data offset, or nothing for errUnsigned.
TEST(archive, localHeaderTable) {
    constexpr std::uint64_t int64Max = std::numeric_limits<std::int64_t>::max();
    struct row {
        const char* name;
        std::function<void(zipItem&)> item = [](zipItem&) {};
        std::function<void(zipFile&)> change = [](zipFile&) {};
        bool found = true;
        int maxReads = 1;
    };
    const auto local = [](const zipFile& zf) { return zf.localHeaders[1]; };
    const row rows[] = {
        {.name = "past the header, its name and extra field",
         .item = [](zipItem& it) { it.extra = std::string("UT\x05\x00\x01\x00\x00\x00\x00", 9); }},
        {.name = "no local header signature",
         .change = [&](zipFile& zf) { zf.data[local(zf) + 1] = 'Q'; },
         .found = false},
        {.name = "another method",
         .change = [&](zipFile& zf) { put(zf.data, local(zf) + 8, 8, 2); },
         .found = false},
        {.name = "another CRC-32",
         .change = [&](zipFile& zf) { put(zf.data, local(zf) + 14, 1, 4); },
         .found = false},
        {.name = "another compressed size",
         .change = [&](zipFile& zf) { put(zf.data, local(zf) + 18, 199, 4); },
         .found = false},
        {.name = "another uncompressed size",
         .change = [&](zipFile& zf) { put(zf.data, local(zf) + 22, 201, 4); },
         .found = false},
        {.name = "another name length",
         .change = [&](zipFile& zf) { put(zf.data, local(zf) + 26, 4, 2); },
         .found = false},
        {.name = "encrypted by the local header alone",
         .item = [](zipItem& it) { it.localFlags = 0x0001; },
         .found = false},
        {.name = "sizes of all ones in a ZIP64 local header",
         .item = [](zipItem& it) { it.zip64 = true; }},
        {.name = "CRC-32 and sizes of zero, in a data descriptor behind the data",
         .change =
             [&](zipFile& zf) {
                 put(zf.data, local(zf) + 6, 0x0008, 2);
                 put(zf.data, local(zf) + 14, 0, 4);
                 put(zf.data, local(zf) + 18, 0, 8);
             }},
        {.name = "an extra field that runs into the central directory",
         .change = [&](zipFile& zf) { put(zf.data, local(zf) + 28, 0xFFFF, 2); },
         .found = false},
        {.name = "data that runs into the central directory",
         .change =
             [&](zipFile& zf) {
                 // Both headers declare one byte more than there is in front of the directory.
                 put(zf.data, local(zf) + 18, 201, 4);
                 put(zf.data, local(zf) + 22, 201, 4);
                 const std::size_t rec = directoryAt(zf) + 46 + 5; // behind the first record
                 put(zf.data, rec + 20, 201, 4);
                 put(zf.data, rec + 24, 201, 4);
             },
         .found = false},
        {.name = "a header that runs into the central directory",
         .change =
             [&](zipFile& zf) {
                 put(zf.data, directoryAt(zf) + 46 + 5 + 42, directoryAt(zf) - 29, 4);
             },
         .found = false,
         .maxReads = 0},
        {.name = "behind the end of the file",
         .item = [](zipItem& it) { it.localOffset = 1000000; },
         .found = false,
         .maxReads = 0},
        {.name = "the last offset whose data offset cannot overflow",
         .item =
             [](zipItem& it) {
                 it.zip64 = true;
                 it.localOffset = int64Max - 30 - 2 * 0xFFFF;
             },
         .found = false,
         .maxReads = 0},
        {.name = "an offset whose data offset could overflow",
         .item =
             [](zipItem& it) {
                 it.zip64 = true;
                 it.localOffset = int64Max - 30 - 2 * 0xFFFF + 1;
             },
         .found = false,
         .maxReads = 0},
        {.name = "the largest offset",
         .item =
             [](zipItem& it) {
                 it.zip64 = true;
                 it.localOffset = std::numeric_limits<std::uint64_t>::max();
             },
         .found = false,
         .maxReads = 0},
    };
    // A row's failed assertion ends that row alone.
    const auto check = [&](const row& r) {
        zipItem second = fileItem("b.bin", 200, 2);
        r.item(second);
        zipOptions options;
        options.zip64End = true;
        zipFile zf = fixtures::makeZip({fileItem("a.bin", 100, 1), second}, options);
        r.change(zf);
        opened o;
        openArchive(o, zf);
        ASSERT_TRUE(o.zip);
        auto all = walkAll(*o.zip);
        ASSERT_TRUE(all);
        fixtures::countingReader reader(o.file);
        auto zip = package::archive::open(reader, static_cast<std::int64_t>(zf.data.size()));
        ASSERT_TRUE(zip);
        reader.reads = 0;
        auto at = zip->dataOffset(all->at(1));
        EXPECT_LE(reader.reads, r.maxReads);
        auto s = zip->openEntry(all->at(1));
        if (!r.found) {
            ASSERT_FALSE(at) << "offset " << *at;
            EXPECT_EQ(at.error(), package::errUnsigned);
            EXPECT_FALSE(s);
            return;
        }
        ASSERT_TRUE(at) << at.error().message();
        EXPECT_EQ(*at, static_cast<std::int64_t>(zf.dataOffsets[1]));
        ASSERT_TRUE(s);
        EXPECT_EQ(s->data().offset, *at) << "the stream tells where it found the data";
        auto data = readEntry(*s, 4096);
        ASSERT_TRUE(data);
        EXPECT_EQ(*data, second.data);
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        check(r);
    }
}

} // namespace
