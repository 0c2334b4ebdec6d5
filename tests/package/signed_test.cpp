// The signed-file format and its checks: trailer layout, key text, inspect57, verify57 and the
// regular-file open, on real files in a temporary folder.
#include "package/errors.h"
#include "package/signed.h"
#include "tests/support/fixtures.h"
#include "tests/support/threadend.h"

#include "os/file.h"
#include "os/path.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using fixtures::bytes;
using package::errUnsigned;
using package::version57;

// Nonzero, so a refusal in a test that signs with it cannot come from the rule against version
// 0.0.0.
constexpr version57 v581{5, 8, 1};

// Going through char8_t makes the filesystem library read the bytes as UTF-8; a plain std::string
// would be read in the platform's narrow encoding, which on Windows need not be UTF-8.
std::filesystem::path fsPath(const std::string& s) {
    return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

// Every read that passes through, by offset and length, in front of a real source.
class recordingReader final : public os::readerAt {
  public:
    // Holds a reference, not a copy: the base must outlive the recorder.
    explicit recordingReader(const os::readerAt& base) : base_(base) {}
    std::expected<std::size_t, std::error_code> readAt(void* buf, std::size_t n,
                                                       std::int64_t off) const override {
        // Noted before the call is passed on, so a read that fails or comes up short is recorded
        // too.
        reads.emplace_back(off, n);
        return base_.readAt(buf, n, off);
    }
    // Mutable because readAt is const in the interface, yet has to add to the record.
    mutable std::vector<std::pair<std::int64_t, std::size_t>> reads;

  private:
    const os::readerAt& base_;
};

// Does not stop the test on failure: it records the failure and returns a default-constructed
// File, so the caller's next checks fail as well.
os::File openFile(const std::string& path) {
    auto f = os::File::openRead(path);
    EXPECT_TRUE(f.has_value()) << path << ": " << f.error().message();
    return f ? std::move(*f) : os::File{};
}

// Gives -1 when stat fails, a size no file has, so a comparison with the expected size cannot pass
// by accident.
std::int64_t fileSize(const os::File& f) {
    auto st = f.stat();
    EXPECT_TRUE(st.has_value());
    return st ? st->size : -1;
}

// Both checks on one file: inspect57 over the open file with its size, then verify57.
struct judged {
    std::expected<package::inspected, std::error_code> inspect;
    std::expected<version57, std::error_code> verify;
};

// Runs both checks on one open file, so they see the same bytes. inspect57 is told the size by its
// caller, while verify57 gets the file alone. The two results may differ: inspect57 does not
// notice changed content, verify57 does.
judged judge(const std::string& path, const package::key& k = fixtures::testPub()) {
    auto f = openFile(path);
    return {package::inspect57(f, fileSize(f), k), package::verify57(f, k)};
}

// The digest is always the true one of the body and the signature covers whatever magic, version
// and length are passed in. A test can thus make one field wrong and know that neither digest nor
// signature caused the refusal.
bytes withTrailer(const bytes& body, std::string_view magic, version57 v,
                  std::uint64_t contentLength, const sign::keypair& k = fixtures::testKey()) {
    bytes out = body;
    auto t = sign::makeTrailer(k, magic, v, contentLength, package::sha256Of(body));
    out.insert(out.end(), t.begin(), t.end());
    return out;
}

// GoogleTest builds a new fixture object for each test, so each gets its own folder. Within one
// test, repeated calls of put with the default name write to the same path, so a file must be
// judged before the next one is put.
class signedFiles : public testing::Test {
  protected:
    fixtures::tempDir dir;
    std::string put(const bytes& b, const std::string& name = "game.exe") {
        auto p = dir / name;
        fixtures::writeFile(p, b);
        return p;
    }
};

// ---- layout and key text ------------------------------------------------------------------

TEST(trailer57, bytesAreBigEndianInFileOrder) {
    package::trailer57 t;
    std::copy(package::gameMagic.begin(), package::gameMagic.end(), t.magic.begin());
    // All twenty bytes of these numbers differ, so a swapped byte order or swapped fields would
    // show. In the file they must read 1 to 12 for the version, then 0x11 to 0x18 for the length.
    t.version = {0x01020304, 0x05060708, 0x090a0b0c};
    t.contentLength = 0x1112131415161718;
    // The digest runs from 0x20 to 0x3f and the signature from 0x80 to 0xbf. The ranges do not
    // overlap, so checking the first and last byte of each field is enough to show a shifted
    // field.
    for (std::size_t i = 0; i < 32; ++i)
        t.contentDigest[i] = static_cast<std::uint8_t>(0x20 + i);
    for (std::size_t i = 0; i < 64; ++i)
        t.signature[i] = static_cast<std::uint8_t>(0x80 + i);
    auto b = t.bytes();
    // Offsets follow from the field sizes: magic 0 to 15, version 16 to 27, length 28 to 35,
    // digest 36 to 67, signature 68 to 131, together 132 bytes.
    EXPECT_EQ(std::string(b.begin(), b.begin() + 16), "QUARN-PELLMAR57!");
    const std::uint8_t numbers[] = {1,  2,  3,    4,    5,    6,    7,    8,    9,    10,
                                    11, 12, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
    EXPECT_TRUE(std::equal(std::begin(numbers), std::end(numbers), b.begin() + 16));
    EXPECT_EQ(b[36], 0x20);
    EXPECT_EQ(b[67], 0x20 + 31);
    EXPECT_EQ(b[68], 0x80);
    EXPECT_EQ(b[131], 0x80 + 63);

    // The round trip alone would not do: a mistake made alike in bytes and parse would cancel out,
    // which is why the fixed offsets are checked first.
    auto back = package::trailer57::parse(b);
    EXPECT_EQ(back.magic, t.magic);
    EXPECT_EQ(back.version, t.version);
    EXPECT_EQ(back.contentLength, t.contentLength);
    EXPECT_EQ(back.contentDigest, t.contentDigest);
    EXPECT_EQ(back.signature, t.signature);
}

TEST(trailer57, makeTrailerSignsTheFirst68Bytes) {
    auto body = fixtures::content(1500);
    auto t = sign::makeTrailer(fixtures::testKey(), package::gameMagic, {5, 8, 2}, body.size(),
                               package::sha256Of(body));
    auto parsed = package::trailer57::parse(t);
    EXPECT_EQ(std::string(parsed.magic.begin(), parsed.magic.end()), package::gameMagic);
    EXPECT_EQ(parsed.version, (version57{5, 8, 2}));
    EXPECT_EQ(parsed.contentLength, 1500u);
    EXPECT_EQ(parsed.contentDigest, package::sha256Of(body));
    // 68 is 16 + 12 + 8 + 32, everything in front of the signature. The content is signed only
    // through its digest, so the signature can be checked without reading the content.
    EXPECT_TRUE(
        package::ed25519Verify(fixtures::testPub(), std::span(t).first(68), parsed.signature));
}

struct keyCase {
    std::string text;
    bool valid;
};

class pub57Table : public testing::TestWithParam<keyCase> {};

TEST_P(pub57Table, decodesExactly32BytesOrNothing) {
    const auto& c = GetParam();
    auto k = package::pub57(c.text);
    if (!c.valid) {
        // Bad text is reported as an empty key, not as an error. Callers need no extra check,
        // since inspect57 and verify57 refuse a key of length 0.
        EXPECT_TRUE(k.empty()) << '"' << c.text << '"';
        return;
    }
    // Must be an ASSERT: the indexing below would run past the end of a shorter key.
    ASSERT_EQ(k.size(), 32u) << '"' << c.text << '"';
    EXPECT_EQ(k[0], 0x00);
    EXPECT_EQ(k[1], 0xff);
    EXPECT_EQ(k[2], 0x10);
    EXPECT_EQ(k[31], 0xff);
    EXPECT_EQ(k[30], 0xee);
}

// 64 digits for 32 bytes, using each hex digit at least once. The first three and last two bytes
// are those the test compares: 00 ff 10 and ee ff.
const std::string keyHex = "00ff102030405060708090a0b0c0d0e0f0112233445566778899aabbccddeeff";
const std::string keyUpper = "00FF102030405060708090A0B0C0D0E0F0112233445566778899AABBCCDDEEFF";

// Whitespace is dropped around the digits but refused among them. The wrong lengths are 0, 62, 63,
// 65 and 66 digits. The "0g", "0x" and "-" texts keep 64 characters, so only the bad character can
// refuse them. The last case shows that a trailing NUL does not count as whitespace.
INSTANTIATE_TEST_SUITE_P(
    texts, pub57Table,
    testing::Values(
        keyCase{keyHex + "\n", true}, keyCase{keyHex, true}, keyCase{keyUpper, true},
        keyCase{"00Ff" + keyHex.substr(4), true}, keyCase{" \t\r\n" + keyHex + "\r\n \t", true},
        keyCase{"", false}, keyCase{"\n", false}, keyCase{keyHex.substr(2), false},
        keyCase{keyHex + "00", false}, keyCase{keyHex.substr(1), false},
        keyCase{keyHex + "0", false},
        keyCase{keyHex.substr(0, 32) + " " + keyHex.substr(32), false},
        keyCase{"0g" + keyHex.substr(2), false}, keyCase{"0x" + keyHex.substr(2), false},
        keyCase{keyHex.substr(0, 63) + "-", false}, keyCase{std::string(keyHex) + '\0', false}));

TEST(pub57, builtInKeyIsTheKeyTextDecoded) {
    auto text = package::builtinKeyText();
    // 64 digits and the newline. Asserted first because back() on an empty text is undefined.
    ASSERT_EQ(text.size(), 65u);
    EXPECT_EQ(text.back(), '\n');
    for (char c : text.substr(0, 64))
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << c;
    auto k = package::pub57();
    EXPECT_EQ(k.size(), 32u);
    // Calling pub57 without an argument must give the same key as decoding the built-in text by
    // hand.
    EXPECT_EQ(k, package::pub57(text));
}

// ---- size bounds and the key length, before any read ---------------------------------------

struct sizeCase {
    std::int64_t size;
    bool accepted;
    bool sparse;
};

// signedFiles already derives from testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class sizeBounds : public signedFiles, public testing::WithParamInterface<sizeCase> {};

TEST_P(sizeBounds, boundsAreInclusiveAndRefusedSizesAreNeverRead) {
    const auto c = GetParam();
    std::string path = dir / "game.exe";
    if (c.sparse) {
        fixtures::writeSparseGame(path, c.size, v581);
    } else {
        auto body = fixtures::content(static_cast<std::size_t>(c.size - package::trailerSize));
        fixtures::writeFile(path, fixtures::signedGame(body, v581));
    }
    auto f = openFile(path);
    ASSERT_EQ(fileSize(f), c.size);

    recordingReader rec(f);
    auto in = package::inspect57(rec, c.size, fixtures::testPub());
    auto v = package::verify57(f, fixtures::testPub());
    if (c.accepted) {
        ASSERT_TRUE(in.has_value());
        EXPECT_EQ(in->version, v581);
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(*v, v581);
        // One read, of the trailer, and nothing of the content.
        ASSERT_EQ(rec.reads.size(), 1u);
        EXPECT_EQ(rec.reads[0].first, c.size - 132);
        EXPECT_EQ(rec.reads[0].second, 132u);
    } else {
        ASSERT_FALSE(in.has_value());
        EXPECT_EQ(in.error(), errUnsigned);
        ASSERT_FALSE(v.has_value());
        EXPECT_EQ(v.error(), errUnsigned);
        EXPECT_TRUE(rec.reads.empty());
    }
}

// The smallest accepted size is 1156, that is 1024 bytes of content and 132 of trailer; 1155
// leaves 1023 and is refused. The largest is 2^31 itself. The size forms the test name, so each
// size may appear once.
INSTANTIATE_TEST_SUITE_P(sizes, sizeBounds,
                         testing::Values(sizeCase{1155, false, false}, sizeCase{1156, true, false},
                                         sizeCase{1157, true, false},
                                         sizeCase{std::int64_t{1} << 31, true, true},
                                         sizeCase{(std::int64_t{1} << 31) + 1, false, true}),
                         [](const auto& p) { return "size" + std::to_string(p.param.size); });

TEST_F(signedFiles, keyOfAnyOtherLengthRefusesWithoutReading) {
    auto path = fixtures::writeGame(dir / "game.exe", v581);
    auto f = openFile(path);
    const auto good = fixtures::testPub();
    // Keys of 0, 31 and 33 bytes. The longer one starts with the whole right key, so a check that
    // merely used the first 32 bytes would wrongly pass it.
    for (auto k : {package::key{}, package::key(good.begin(), good.end() - 1), [&] {
                       auto longer = good;
                       longer.push_back(0);
                       return longer;
                   }()}) {
        recordingReader rec(f);
        auto in = package::inspect57(rec, fileSize(f), k);
        ASSERT_FALSE(in.has_value()) << "key of " << k.size() << " bytes";
        EXPECT_EQ(in.error(), errUnsigned);
        EXPECT_TRUE(rec.reads.empty());
        auto v = package::verify57(f, k);
        ASSERT_FALSE(v.has_value());
        EXPECT_EQ(v.error(), errUnsigned);
    }
    // The same file passes with the right key, so the key alone made the difference.
    EXPECT_TRUE(package::verify57(f, good).has_value());
}

TEST_F(signedFiles, emptyBuiltInStyleKeyRefusesEveryFile) {
    auto path = fixtures::writeGame(dir / "game.exe", v581);
    // Joins two rules: text that does not decode gives an empty key, and an empty key refuses even
    // a well-signed file. A damaged key text therefore shuts everything out rather than letting
    // everything in.
    auto j = judge(path, package::pub57("not a key\n"));
    ASSERT_FALSE(j.inspect.has_value());
    EXPECT_EQ(j.inspect.error(), errUnsigned);
    ASSERT_FALSE(j.verify.has_value());
    EXPECT_EQ(j.verify.error(), errUnsigned);
}

// ---- the trailer's fields ------------------------------------------------------------------

TEST_F(signedFiles, validFileGivesItsVersionAndDigest) {
    auto body = fixtures::content(5000, 7);
    auto path = put(fixtures::signedGame(body, {5, 9, 12}));
    auto j = judge(path);
    ASSERT_TRUE(j.inspect.has_value());
    EXPECT_EQ(j.inspect->version, (version57{5, 9, 12}));
    // The digest comes from the trailer and here equals the body's hash because the file is
    // intact; inspect57 does not compare the two.
    EXPECT_EQ(j.inspect->contentDigest, package::sha256Of(body));
    ASSERT_TRUE(j.verify.has_value());
    EXPECT_EQ(*j.verify, (version57{5, 9, 12}));
}

TEST_F(signedFiles, magicMustMatchByteForByte) {
    std::vector<std::string> magics = {"quarn-pellmar57!", "Quarn-Pellmar57!", "QUARN-PELLMAR57?",
                                       "QUARN-PELLMAR58!", std::string(package::launcherMagic)};
    // Flips the lowest bit at each of the 16 positions, so a comparison that skipped a byte would
    // be caught. The first 'Q' (0x51) becomes 'P' (0x50).
    for (std::size_t i = 0; i < 16; ++i) {
        std::string m(package::gameMagic);
        m[i] = static_cast<char>(m[i] ^ 0x01);
        magics.push_back(m);
    }
    const auto body = fixtures::content(1024);
    for (const auto& m : magics) {
        // Signed with the right key: only the magic is wrong.
        auto path = put(fixtures::signedGame(body, v581, fixtures::testKey(), m));
        auto j = judge(path);
        ASSERT_FALSE(j.inspect.has_value()) << m;
        EXPECT_EQ(j.inspect.error(), errUnsigned);
        ASSERT_FALSE(j.verify.has_value()) << m;
        EXPECT_EQ(j.verify.error(), errUnsigned);
    }
    auto good = put(fixtures::signedGame(body, v581));
    EXPECT_TRUE(judge(good).verify.has_value());
}

TEST_F(signedFiles, launcherTrailerIsNoGameThoughSignedWithTheSameKey) {
    auto body = fixtures::content(4096, 3);
    auto path =
        put(fixtures::signedGame(body, {5, 8, 3}, fixtures::testKey(), package::launcherMagic));
    // The content is 4096 bytes, so the trailer starts there. The temporary vector lives until the
    // end of this statement; the parsed trailer holds its own arrays and may be used after it.
    auto t = package::trailer57::parse(
        std::span<const std::uint8_t, 132>(fixtures::readFile(path).data() + 4096, 132));
    const auto tb = t.bytes();
    // Rules out the signature as the reason: it is valid under the game key, so what refuses the
    // file is the launcher's magic.
    ASSERT_TRUE(package::ed25519Verify(fixtures::testPub(), std::span(tb).first(68), t.signature));
    auto j = judge(path);
    EXPECT_FALSE(j.inspect.has_value());
    EXPECT_FALSE(j.verify.has_value());
}

TEST_F(signedFiles, contentLengthMustBeTheSizeLess132) {
    const auto body = fixtures::content(2048);
    // One too few, one too many, zero, and the whole file size with the trailer counted in. Digest
    // and signature are right in each case, so only the comparison with the file size can refuse.
    for (std::uint64_t len : {2047u, 2049u, 0u, 2048u + 132u}) {
        auto path = put(withTrailer(body, package::gameMagic, v581, len));
        auto j = judge(path);
        ASSERT_FALSE(j.inspect.has_value()) << "content length " << len;
        EXPECT_EQ(j.inspect.error(), errUnsigned);
        ASSERT_FALSE(j.verify.has_value()) << "content length " << len;
        EXPECT_EQ(j.verify.error(), errUnsigned);
    }
    EXPECT_TRUE(judge(put(withTrailer(body, package::gameMagic, v581, 2048))).verify.has_value());
}

TEST_F(signedFiles, signedTrailerFitsOnlyItsOwnLength) {
    auto good = fixtures::signedGame(fixtures::content(2048), v581);
    // The file grows from 2180 to 2181 bytes, so the last 132 begin at the second byte of the
    // magic, which no longer matches.
    auto longer = good;
    longer.push_back(0);
    // Here the trailer still sits whole at the end with a valid signature, but the size less 132
    // is now 2049 while the trailer says 2048.
    auto shifted = good;
    shifted.insert(shifted.begin(), 0);
    for (const auto& b : {longer, shifted}) {
        auto j = judge(put(b));
        EXPECT_FALSE(j.inspect.has_value());
        EXPECT_FALSE(j.verify.has_value());
    }
}

TEST_F(signedFiles, versionZeroIsRefusedAnyOtherAccepted) {
    const auto body = fixtures::content(1024);
    // Only all three numbers being zero is refused; a single nonzero one is enough. The last case
    // is the largest value of a 32-bit field.
    struct {
        version57 v;
        bool accepted;
    } cases[] = {{{0, 0, 0}, false},
                 {{0, 0, 1}, true},
                 {{1, 0, 0}, true},
                 {{5, 7, 3}, true}, // the floor belongs to the callers, not to the checks
                 {{4294967295u, 4294967295u, 4294967295u}, true}};
    for (const auto& c : cases) {
        auto j = judge(put(fixtures::signedGame(body, c.v)));
        EXPECT_EQ(j.inspect.has_value(), c.accepted) << c.v.String();
        ASSERT_EQ(j.verify.has_value(), c.accepted) << c.v.String();
        if (c.accepted) {
            EXPECT_EQ(*j.verify, c.v);
        } else {
            EXPECT_EQ(j.verify.error(), errUnsigned);
        }
    }
}

TEST_F(signedFiles, changedContentFailsOnlyTheFullCheck) {
    const auto good = fixtures::signedGame(fixtures::content(3000), v581);
    // First, second, a middle and the last content byte. The trailer is untouched, so inspect57
    // still accepts: its answer says nothing about the content, and only verify57 may be relied on
    // for that.
    for (std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{1499}, std::size_t{2999}}) {
        auto b = good;
        b[at] ^= 0x40;
        auto j = judge(put(b));
        ASSERT_TRUE(j.inspect.has_value()) << "content byte " << at;
        EXPECT_EQ(j.inspect->version, v581);
        ASSERT_FALSE(j.verify.has_value()) << "content byte " << at;
        EXPECT_EQ(j.verify.error(), errUnsigned);
    }
}

// Content that ends inside one of the 32 KiB blocks that verify57 hashes: the last, partial
// block counts with exactly the bytes it holds. Right, the file is accepted; with one byte of
// that block changed (its first, its last), refused.
struct tailCase {
    const char* name;
    std::size_t content;
};

constexpr std::size_t hashBlock = 32 * 1024;

class partialLastBlock : public signedFiles, public testing::WithParamInterface<tailCase> {};

TEST_P(partialLastBlock, acceptedWhenRightRefusedWithAByteOfItChanged) {
    const auto c = GetParam();
    const auto good = fixtures::signedGame(fixtures::content(c.content, 7), v581);
    auto j = judge(put(good));
    ASSERT_TRUE(j.verify.has_value()) << c.content << " bytes of content";
    EXPECT_EQ(*j.verify, v581);

    const std::size_t tailStart = c.content / hashBlock * hashBlock;
    for (std::size_t at : {tailStart, c.content - 1}) {
        auto b = good;
        b[at] ^= 0x01;
        auto v = judge(put(b)).verify;
        ASSERT_FALSE(v.has_value()) << "content byte " << at << " of " << c.content;
        EXPECT_EQ(v.error(), errUnsigned);
    }
}

INSTANTIATE_TEST_SUITE_P(
    contentSizes, partialLastBlock,
    testing::Values(tailCase{.name = "oneBlockAnd1", .content = hashBlock + 1},
                    tailCase{.name = "threeBlocksAnd131", .content = 3 * hashBlock + 131},
                    tailCase{.name = "twoBlocksAnd32767", .content = 2 * hashBlock + 32767},
                    // The ring read ahead holds eight: the last block takes a place again.
                    tailCase{.name = "eightBlocksAnd1", .content = 8 * hashBlock + 1},
                    tailCase{.name = "elevenBlocksAnd32767", .content = 11 * hashBlock + 32767},
                    tailCase{.name = "thirtyTwoBlocksAnd131", .content = 32 * hashBlock + 131}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(signedFiles, anyChangedTrailerByteFailsBoth) {
    const auto good = fixtures::signedGame(fixtures::content(1024), v581);
    const std::size_t start = good.size() - 132;
    // A change in the first 68 bytes breaks what was signed, one in the remaining 64 breaks the
    // signature itself, so no trailer byte can change unnoticed, even by inspect57.
    for (std::size_t i = 0; i < 132; ++i) {
        auto b = good;
        b[start + i] ^= 0x01;
        auto j = judge(put(b));
        ASSERT_FALSE(j.inspect.has_value()) << "trailer byte " << i;
        EXPECT_EQ(j.inspect.error(), errUnsigned);
        ASSERT_FALSE(j.verify.has_value()) << "trailer byte " << i;
        EXPECT_EQ(j.verify.error(), errUnsigned);
    }
}

TEST_F(signedFiles, anotherKeysSignatureIsRefused) {
    auto path = put(fixtures::signedGame(fixtures::content(2048), v581, fixtures::otherKey()));
    auto j = judge(path);
    EXPECT_FALSE(j.inspect.has_value());
    EXPECT_FALSE(j.verify.has_value());
    package::key other(fixtures::otherKey().pub.begin(), fixtures::otherKey().pub.end());
    // The same file passes under the other key, so it is well formed and the refusal above was due
    // to the key alone.
    EXPECT_TRUE(judge(path, other).verify.has_value());
}

TEST_F(signedFiles, fileSignedTwiceIsJudgedByItsLastTrailer) {
    // The complete inner file, 2048 + 132 = 2180 bytes with its trailer, becomes plain content of
    // the outer one. The outer digest therefore covers the inner trailer too.
    const auto inner = fixtures::signedGame(fixtures::content(2048), {5, 8, 0});
    auto twice = judge(put(fixtures::signedGame(inner, {5, 8, 1})));
    ASSERT_TRUE(twice.verify.has_value());
    EXPECT_EQ(*twice.verify, (version57{5, 8, 1}));
    EXPECT_EQ(twice.inspect->contentDigest, package::sha256Of(inner));

    // A bad outer trailer is not rescued by a good inner one.
    auto bad = judge(put(fixtures::signedGame(inner, {5, 8, 1}, fixtures::otherKey())));
    EXPECT_FALSE(bad.inspect.has_value());
    EXPECT_FALSE(bad.verify.has_value());
}

TEST_F(signedFiles, fileShorterThanItsTakenSizeIsRefused) {
    auto full = fixtures::signedGame(fixtures::content(4096), v581);
    auto path = put(full);
    auto f = openFile(path);
    const std::int64_t taken = fileSize(f);
    ASSERT_TRUE(package::inspect57(f, taken, fixtures::testPub()).has_value());

    // The file shrinks after its size was taken: the trailer read at the old size comes up short.
    std::filesystem::resize_file(fsPath(path), static_cast<std::uintmax_t>(taken - 1));
    auto in = package::inspect57(f, taken, fixtures::testPub());
    ASSERT_FALSE(in.has_value());
    EXPECT_EQ(in.error(), errUnsigned);
    // Taken afresh, the shorter file has no trailer at its end.
    auto v = package::verify57(f, fixtures::testPub());
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error(), errUnsigned);
}

TEST_F(signedFiles, checksNeitherUseNorMoveTheFilePosition) {
    // A file just written, its position at its end: verify57 reads by position only.
    auto path = dir / "fresh.exe";
    auto f = os::File::createNew(path);
    ASSERT_TRUE(f.has_value());
    auto b = fixtures::signedGame(fixtures::content(2000), v581);
    // write returns an error code, so false means success. The two parts together make the whole
    // signed file of 2132 bytes.
    ASSERT_FALSE(f->write(b.data(), 1000));
    ASSERT_FALSE(f->write(b.data() + 1000, b.size() - 1000));
    auto v = package::verify57(*f, fixtures::testPub());
    ASSERT_TRUE(v.has_value());
    // Writing on continues where it was: the position did not move.
    ASSERT_FALSE(f->write("x", 1));
    ASSERT_FALSE(f->close());
    auto all = fixtures::readFile(path);
    // Had the check moved the position back, the 'x' would have overwritten an earlier byte and
    // the size would have stayed at 2132 instead of growing to 2133.
    ASSERT_EQ(all.size(), b.size() + 1);
    EXPECT_EQ(all.back(), 'x');
}

// ---- the file changing while it is checked ------------------------------------------------

constexpr std::int64_t block = 32 * 1024;

// What happens to the file just before the check reads the block at its middle, on the thread
// that reads.
enum class change { cutThere, cutTrailerByte, grow, overwriteAhead, overwriteBehind, replaceName };

struct duringCase {
    const char* name;
    change what;
    bool accepted;
};

void overwriteByte(const std::string& path, std::int64_t at) {
    std::fstream io(fsPath(path), std::ios::binary | std::ios::in | std::ios::out);
    io.seekg(at);
    const char c = static_cast<char>(io.get() ^ 0x5a);
    io.seekp(at);
    io.put(c);
    ASSERT_TRUE(io.good()) << "changing byte " << at << " of " << path;
}

class changedDuringTheCheck : public signedFiles, public testing::WithParamInterface<duringCase> {};

// The size taken at the start decides: a file cut short within the content is refused, one that
// loses only trailer bytes (read before the content) or grows is judged by what it held, a
// changed byte counts only if it is still to be read, and a new file under the name is not the
// open one. Each way, the check ends (it never waits for a block that cannot come), and the
// thread that read for it has ended by the time it returns.
TEST_P(changedDuringTheCheck, sizeTakenAtTheStartDecides) {
    const auto c = GetParam();
    const std::int64_t content = 40 * block;
    const std::int64_t middle = 20 * block;
    auto path = put(fixtures::signedGame(fixtures::content(content), v581));
    auto other = put(fixtures::signedGame(fixtures::content(content, 2), {5, 9, 0}), "other.exe");
    auto f = openFile(path);

    fixtures::threadEnd reader;
    std::atomic<int> changes{0};
    std::thread::id readerId;
    const auto step = [&](std::int64_t off) {
        if (off != middle || changes++ > 0) return;
        readerId = std::this_thread::get_id();
        reader.watch();
        switch (c.what) {
        case change::cutThere:
            std::filesystem::resize_file(fsPath(path), static_cast<std::uintmax_t>(middle));
            break;
        case change::cutTrailerByte:
            std::filesystem::resize_file(
                fsPath(path), static_cast<std::uintmax_t>(content + package::trailerSize - 1));
            break;
        case change::grow: {
            std::ofstream out(fsPath(path), std::ios::binary | std::ios::app);
            out << std::string(5000, 'x');
            ASSERT_TRUE(out.good());
            break;
        }
        case change::overwriteAhead:
            overwriteByte(path, 30 * block + 7);
            break;
        case change::overwriteBehind:
            overwriteByte(path, 5 * block + 7);
            break;
        case change::replaceName:
            // The open file moves aside (Windows renames an open file, but never over one),
            // and another takes its name.
            ASSERT_FALSE(os::renameReplace(path, dir / "moved.exe"));
            ASSERT_FALSE(os::renameReplace(other, path));
            break;
        }
    };

    struct outcome {
        std::expected<version57, std::error_code> v;
        bool readerEndedAtReturn;
    };
    auto checking = std::async(std::launch::async, [&] {
        auto v = package::detail::verify57(f, fixtures::testPub(), step);
        return outcome{v, reader.ended()};
    });
    if (checking.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        // Waiting on would hang the suite: end it with the reason instead.
        std::fprintf(stderr, "verify57 did not return: it waits for a reader that has stopped\n");
        std::abort();
    }
    const auto o = checking.get();
    ASSERT_EQ(changes.load(), 1) << "the check never read the middle block";
    EXPECT_NE(readerId, std::this_thread::get_id());
    EXPECT_TRUE(o.readerEndedAtReturn) << "the reading thread outlived the check";
    if (c.accepted) {
        ASSERT_TRUE(o.v.has_value()) << o.v.error().message();
        EXPECT_EQ(*o.v, v581);
    } else {
        ASSERT_FALSE(o.v.has_value());
        EXPECT_EQ(o.v.error(), errUnsigned);
    }
}

INSTANTIATE_TEST_SUITE_P(
    changes, changedDuringTheCheck,
    testing::Values(
        duringCase{.name = "cutWithinTheContent", .what = change::cutThere, .accepted = false},
        duringCase{
            .name = "cutInTheTrailerAlreadyRead", .what = change::cutTrailerByte, .accepted = true},
        duringCase{.name = "grown", .what = change::grow, .accepted = true},
        duringCase{.name = "byteStillToBeRead", .what = change::overwriteAhead, .accepted = false},
        duringCase{.name = "byteAlreadyRead", .what = change::overwriteBehind, .accepted = true},
        duringCase{
            .name = "anotherFileUnderTheName", .what = change::replaceName, .accepted = true}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- the regular-file open -----------------------------------------------------------------

TEST_F(signedFiles, regularOpenHandsOutTheOpenFileAndItsInformation) {
    auto path = fixtures::writeGame(dir / "game.exe", v581, 3000);
    auto o = package::regular57(path);
    ASSERT_TRUE(o.has_value()) << o.error().message();
    EXPECT_EQ(o->info.size, 3000 + 132);
    EXPECT_EQ(o->info.kind, os::kind::regular);
    EXPECT_TRUE(o->file.isOpen());
    // The handed-out file goes straight into verify57. The path is not looked up again, so the
    // file checked is the very one that was opened.
    auto v = package::verify57(o->file, fixtures::testPub());
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, v581);
}

TEST_F(signedFiles, regularOpenRefusesFolderAndMissingPath) {
    auto folder = dir / "folder";
    ASSERT_FALSE(os::makeDir(folder));
    // A path that is missing from the start, even with its parent folder missing, gives
    // errUnsigned and not the system's error. This differs from a file that vanishes after the
    // look, tested below.
    for (const auto& p : {folder, dir / "missing.exe", os::join(dir / "missing", "game.exe")}) {
        auto o = package::regular57(p);
        ASSERT_FALSE(o.has_value()) << p;
        EXPECT_EQ(o.error(), errUnsigned) << p;
    }
}

TEST_F(signedFiles, fileExchangedBetweenLookAndOpenIsRefused) {
    auto path = fixtures::writeGame(dir / "game.exe", v581);
    auto other = fixtures::writeGame(dir / "other.exe", {5, 9, 0});

    // The callback runs after the look at the path and before the open. The replacement is a
    // validly signed game, so the refusal rests on its being another file than the one looked at.
    auto o =
        package::detail::regular57(path, [&] { ASSERT_FALSE(os::renameReplace(other, path)); });
    ASSERT_FALSE(o.has_value());
    EXPECT_EQ(o.error(), errUnsigned);

    // The exchanged file is itself fine: looked at afresh it opens.
    auto again = package::detail::regular57(path, [] {});
    ASSERT_TRUE(again.has_value());
    // A failed check falls back to version 0.0.0, which verify57 never accepts, so it shows up as
    // a mismatch.
    EXPECT_EQ(package::verify57(again->file, fixtures::testPub()).value_or(version57{}),
              (version57{5, 9, 0}));
}

TEST_F(signedFiles, fileRemovedBetweenLookAndOpenGivesTheSystemError) {
    auto path = fixtures::writeGame(dir / "game.exe", v581);
    // The look succeeds and only then does the file go, so the failure arises in the open and its
    // error is passed through unchanged.
    auto o = package::detail::regular57(path, [&] { ASSERT_FALSE(os::removeFile(path)); });
    ASSERT_FALSE(o.has_value());
    // The open itself failed: its error is the system's, not the package's.
    EXPECT_NE(o.error(), errUnsigned);
    EXPECT_EQ(o.error().category(), std::system_category());
}

} // namespace
