// The game file entry of a ZIP package (entry57) over archives written at test time: which
// entry it chooses or that it refuses the archive, and what it reads to decide.
#include "package/entry57.h"

#include "os/file.h"
#include "package/errors.h"
#include "package/signed.h"
#include "tests/support/fixtures.h"
#include "tests/support/zipwriter.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using fixtures::bytes;
using fixtures::countingReader;
using fixtures::zipFile;
using fixtures::zipItem;
using fixtures::zipOptions;

const std::string exe = "Quarn-Pellmar.exe";

// An entry named like the game, of n bytes (entry57 reads no entry data, so any bytes do).
zipItem game(std::string name, std::size_t n = 2000) {
    return fixtures::fileItem(std::move(name), n, 7);
}
zipItem game(std::string name, std::uint8_t host, std::uint32_t attributes) {
    zipItem it = game(std::move(name));
    it.host = host;
    it.attributes = attributes;
    return it;
}
zipItem other(std::string name) {
    return fixtures::fileItem(std::move(name), 100, 3);
}
zipItem folder(std::string name) {
    return fixtures::folderItem(std::move(name));
}
zipItem declared(std::string name, std::uint64_t size, bool zip64 = false) {
    zipItem it = game(std::move(name), 100);
    it.declaredSize = size;
    it.zip64 = zip64;
    return it;
}
std::vector<zipItem> fillers(std::size_t n) {
    std::vector<zipItem> v;
    for (std::size_t i = 0; i < n; ++i)
        v.push_back(other("data/f" + std::to_string(i) + ".bin"));
    return v;
}
// An entry encrypted with WinZip AES (AE-2: no CRC-32), whose AES extra field names the real
// method.
zipItem aes(std::string name, std::uint16_t realMethod) {
    zipItem it = other(std::move(name));
    it.method = 99;
    it.flags = 0x0001;
    it.crc = 0;
    it.extra = std::string("\x01\x99\x07\x00\x02\x00"
                           "AE\x03",
                           9);
    it.extra += static_cast<char>(realMethod);
    it.extra += '\0';
    return it;
}
std::vector<zipItem> with(std::vector<zipItem> v, zipItem last) {
    v.push_back(std::move(last));
    return v;
}
std::vector<zipItem> with(zipItem first, std::vector<zipItem> v) {
    v.insert(v.begin(), std::move(first));
    return v;
}

constexpr std::uint64_t gib2 = std::uint64_t{1} << 31;

struct archiveCase {
    std::string name;
    std::vector<zipItem> items;
    int chosen; // index of the item handed back; -1: the archive is refused
    zipOptions options = {};
    // Instead of an archive of the items: a file of this many bytes (the first bytes of an
    // empty archive, and zeros behind them in a sparse file).
    std::int64_t fileSize = 0;
    // This many empty entries in front of the items (made when the archive is written, so
    // that the table stays small); chosen counts among the items.
    std::size_t fillers = 0;
};

std::vector<archiveCase> archiveCases() {
    const std::string nul = std::string("a\0b/", 4) + exe;
    zipOptions zip64End, prefixed, commented;
    zip64End.zip64End = true;
    prefixed.prefix = 4096;
    // An empty end record inside the comment, behind the real one.
    commented.comment = std::string("note PK\x05\x06", 9) + std::string(18, '\0');
    zipOptions secondEnd, thirdEnd, manyEnds, declared1000, declaredHuge;
    secondEnd.endCopies = 1;
    thirdEnd.endCopies = 2;
    manyEnds.endCopies = 0xFFFF / 22; // as many as the comment holds: 2,978
    declared1000.declaredCount = 1000;
    declaredHuge.zip64End = true;
    declaredHuge.declaredCount = std::uint64_t{1} << 40;
    // clang-format off
    return {
        {"top level", {game(exe)}, 0},
        {"in one folder beside other files and folders",
         {folder("build/"), other("readme.txt"), game("build/" + exe), other("build/x.dll"),
          folder("docs/")},
         2},
        {"other letter case", {game("quarn-pellmar.EXE")}, 0},
        {"folder and name in capitals", {game("Build/QUARN-PELLMAR.EXE")}, 0},
        // The whole last segment is the game's name, not a text that begins with it, nor one
        // that it begins with.
        {"the game's name with more behind it", {game(exe + ".bak")}, -1},
        {"the game's name with more behind it, beside the game",
         {game(exe + ".bak"), game("build/" + exe + "~"), game("QUARN-pellmar.exe")},
         2},
        {"the game's name cut short", {game("Quarn-Pellmar.ex")}, -1},
        {"the game's name cut short, beside the game",
         {game("build/Quarn-Pellmar.ex"), game("build/" + exe)},
         1},
        {"two folders deep", {game("a/b/" + exe)}, -1},
        {"two slashes make three segments", {game("sub//" + exe)}, -1},
        {"top level and in a folder", {game(exe), game("x/" + exe)}, -1},
        {"the same name twice", {game(exe), game(exe)}, -1},
        {"another name twice", {other("x.txt"), other("x.txt"), game(exe)}, 2},
        {"a bad match ends the search before a good one", {game("a/b/" + exe), game(exe)}, -1},
        {"leading slash", {game("/" + exe)}, -1},
        {"dot folder", {game("./" + exe)}, -1},
        {"dot-dot folder", {game("../" + exe)}, -1},
        {"drive letter", {game("C:/" + exe)}, -1},
        {"colon in the folder name", {game("a:b/" + exe)}, -1},
        {"backslash in the folder name", {game("a\\b/" + exe)}, -1},
        {"NUL in the folder name", {game(nul)}, -1},
        {"backslash name is no match", {game("a\\" + exe)}, -1},
        {"backslash name beside the game", {game("a\\" + exe), game(exe)}, 1},
        {"folder entry of the game's name alone", {folder(exe + "/")}, -1},
        {"folder entry of the game's name is ignored", {folder(exe + "/"), game("x/" + exe)}, 1},
        {"UNIX symbolic link", {game(exe, 3, 0120777u << 16)}, -1},
        {"OS X symbolic link", {game(exe, 19, 0120777u << 16)}, -1},
        {"UNIX directory", {game(exe, 3, 040755u << 16)}, -1},
        {"UNIX named pipe", {game(exe, 3, 010644u << 16)}, -1},
        {"UNIX file type 0", {game(exe, 3, 0)}, 0},
        {"UNIX host ignores the DOS folder bit", {game(exe, 3, 0100644u << 16 | 0x10)}, 0},
        {"NTFS directory", {game(exe, 11, 0x10)}, -1},
        {"FAT directory", {game(exe, 0, 0x10)}, -1},
        {"VFAT directory", {game(exe, 14, 0x10)}, -1},
        {"FAT archive bit", {game(exe, 0, 0x20)}, 0},
        {"FAT host ignores UNIX type bits", {game(exe, 0, 0120777u << 16)}, 0},
        {"other host: attributes not read", {game(exe, 10, 0x10 | 040755u << 16)}, 0},
        {"1155 bytes", {game(exe, 1155)}, -1},
        {"1156 bytes", {game(exe, 1156)}, 0},
        {"2^31 bytes declared", {declared(exe, gib2)}, 0},
        {"2^31 + 1 bytes declared", {declared(exe, gib2 + 1)}, -1},
        {"1024 entries", with(fillers(1023), game("build/" + exe)), 1023},
        {"1025 entries", with(game(exe), fillers(1024)), -1},
        {.name = "21 bytes", .items = {}, .chosen = -1, .fileSize = 21},
        {.name = "more than 2^31 bytes", .items = {}, .chosen = -1, .fileSize = static_cast<std::int64_t>(gib2 + 1)},
        {"empty archive of 22 bytes", {}, -1},
        {"harmless other names",
         {other("../x.dll"), other("C:\\x"), other("/etc/x"), game(exe)},
         3},
        {"NUL in another entry's name", {other(std::string("x\0y", 3)), game(exe)}, 1},
        {"name flagged UTF-8 that is not UTF-8",
         {[] {
              zipItem it = other("caf\xE9.txt");
              it.flags = 0x0800;
              return it;
          }(),
          game(exe)},
         1},
        {"fullwidth letters",
         {game("\xEF\xBC\xB1\xEF\xBC\xB5\xEF\xBC\xA1\xEF\xBC\xB2\xEF\xBC\xAE"
               "-Pellmar.exe")},
         -1},
        {"overlong dot",
         {game("Quarn-Pellmar\xC0\xAE"
               "exe")},
         -1},
        {"ZIP64 records", {other("readme.txt"), declared("build/" + exe, 5000, true)}, 1, zip64End},
        {"ZIP64 size beyond 4 GiB",
         {declared(exe, (std::uint64_t{1} << 32) + 5, true)},
         -1,
         zip64End},
        {"data in front of the archive", {other("a.txt"), game(exe)}, 1, prefixed},
        {"end record inside the comment", {game(exe)}, 0, commented},
        {"a second end record naming the same directory", {game(exe)}, 0, secondEnd},
        // What an archive made to cost time and memory declares is refused before it is read:
        // the reads asserted below stay bounded by what 1,025 records cost.
        {.name = "70,000 central records", .items = {game(exe)}, .chosen = -1, .fillers = 70000},
        {.name = "70,000 central records declared as 1,000", .items = {game(exe)}, .chosen = -1, .options = declared1000, .fillers = 70000},
        {.name = "70,000 central records behind a ZIP64 end record", .items = {game(exe)}, .chosen = -1, .options = zip64End, .fillers = 70000},
        {"ZIP64 end record declaring 2^40 entries", {game(exe)}, -1, declaredHuge},
        {"many end records in the comment", {game(exe)}, -1, manyEnds},
        {"three end records", {game(exe)}, -1, thirdEnd},
        {"an AES-encrypted neighbour", {aes("secret.bin", 8), game(exe)}, 1},
        {"an AES-encrypted stored neighbour", {game(exe), aes("a/secret.bin", 0)}, 0},
        {"flagged local name that is not UTF-8, two end records",
         {[] {
              zipItem it = other("caf\xE9.txt");
              it.localFlags = 0x0800;
              return it;
          }(),
          game(exe)},
         1,
         commented},
        {"flagged name that is not UTF-8 in both headers, two end records",
         {[] {
              zipItem it = other("caf\xE9.txt");
              it.flags = 0x0800;
              return it;
          }(),
          game(exe)},
         1,
         secondEnd},
    };
    // clang-format on
}

void PrintTo(const archiveCase& c, std::ostream* os) {
    *os << c.name;
}

class archiveTable : public testing::TestWithParam<archiveCase> {};

TEST_P(archiveTable, entry57) {
    const archiveCase& c = GetParam();
    fixtures::tempDir dir;
    const std::string path = dir / "package.zip";
    std::vector<zipItem> items;
    items.reserve(c.fillers + c.items.size());
    for (std::size_t k = 0; k < c.fillers; ++k) {
        zipItem it;
        it.name = std::string("e").append(std::to_string(k));
        items.push_back(std::move(it));
    }
    items.insert(items.end(), c.items.begin(), c.items.end());
    const zipFile zf = fixtures::makeZip(items, c.options);
    if (c.fileSize > 0) {
        fixtures::writeFile(
            path, bytes(zf.data.begin(),
                        zf.data.begin() + std::min<std::int64_t>(c.fileSize, zf.data.size())));
        std::filesystem::resize_file(path, static_cast<std::uintmax_t>(c.fileSize));
    } else {
        fixtures::writeFile(path, zf.data);
    }
    auto f = os::File::openRead(path);
    ASSERT_TRUE(f) << f.error().message();
    auto st = f->stat();
    ASSERT_TRUE(st);
    countingReader reader(*f);

    auto got = package::entry57(reader, st->size);

    const bool inBounds = st->size >= 22 && st->size <= static_cast<std::int64_t>(gib2);
    if (inBounds)
        EXPECT_GT(reader.reads, 0);
    else
        EXPECT_EQ(reader.reads, 0) << "an archive out of bounds is not read";
    // What is read is bounded by what at most 1,025 records (the most that are looked at) and
    // their local headers hold, however many records the archive declares or holds: a few
    // reads a record, each byte of them a few times, and the tail (read once; the bound allows
    // twice).
    {
        const std::size_t looked = std::min<std::size_t>(items.size(), 1025);
        std::uint64_t recordBytes = 0;
        for (std::size_t k = 0; k < looked; ++k) {
            const zipItem& it = items[k];
            recordBytes += 46 + 30 + 2 * (it.name.size() + it.extra.size()) + 48;
        }
        const std::uint64_t tail = std::min<std::uint64_t>(st->size, 0xFFFF + 22 + 20);
        EXPECT_LE(reader.reads, 8 * static_cast<int>(looked) + 8) << "records " << items.size();
        EXPECT_LE(reader.bytesAsked, 2 * tail + 8 * recordBytes + 4096)
            << "records " << items.size();
    }
    if (c.chosen < 0) {
        ASSERT_FALSE(got) << "chose " << got->entry.name;
        EXPECT_EQ(got.error(), package::errUnsigned);
        return;
    }
    ASSERT_TRUE(got) << got.error().message();
    const auto i = c.fillers + static_cast<std::size_t>(c.chosen);
    const zipItem& want = items[i];
    const package::zipEntry& e = got->entry;
    EXPECT_EQ(e.index, i);
    EXPECT_EQ(e.name, want.name);
    EXPECT_EQ(e.method, want.method);
    EXPECT_EQ(e.size, want.declaredSize.value_or(want.data.size()));
    EXPECT_EQ(e.compressedSize, want.data.size());
    EXPECT_EQ(e.crc, fixtures::crc32Of(want.data));
    EXPECT_EQ(e.host, want.host);
    EXPECT_EQ(e.externalAttributes, want.attributes);
    EXPECT_EQ(e.localHeaderOffset, zf.localHeaders[i]);
    EXPECT_EQ(got->zip.count(), items.size());
}

std::string caseName(const testing::TestParamInfo<archiveCase>& info) {
    std::string n;
    for (char ch : info.param.name)
        n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return n;
}

INSTANTIATE_TEST_SUITE_P(archives, archiveTable, testing::ValuesIn(archiveCases()), caseName);

// An entry that does not match is not examined beyond its name: its record may name a local
// header anywhere, here one inside the archive comment, whose bytes also belong to a copy of
// the end record. The game entry is chosen all the same.
TEST(entry57, otherEntriesLocalHeadersAreNotRead) {
    zipItem pointing = other("x.txt");
    zipOptions o;
    o.comment = std::string("PK\x03\x04\0\0", 6); // a local header signature, then two bytes
    o.endCopies = 1;                              // and a copy of the end record behind them
    const std::size_t commentSize = o.comment.size() + 22;
    const zipFile first = fixtures::makeZip({pointing, game(exe)}, o);
    pointing.localOffset = first.data.size() - commentSize; // the signature in the comment
    const zipFile zf = fixtures::makeZip({pointing, game(exe)}, o);
    ASSERT_EQ(zf.data.size(), first.data.size());
    ASSERT_EQ(zf.data[*pointing.localOffset + 7], 'K');

    fixtures::tempDir dir;
    const std::string path = dir / "package.zip";
    fixtures::writeFile(path, zf.data);
    auto f = os::File::openRead(path);
    ASSERT_TRUE(f);
    auto got = package::entry57(*f, static_cast<std::int64_t>(zf.data.size()));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->entry.index, 1u);
    EXPECT_EQ(got->entry.localHeaderOffset, zf.localHeaders[1]);

    // The same archive whose central record names its real local header reads the same.
    const zipFile plainZip = fixtures::makeZip({other("x.txt"), game(exe)}, o);
    const std::string plainPath = dir / "plain.zip";
    fixtures::writeFile(plainPath, plainZip.data);
    auto g = os::File::openRead(plainPath);
    ASSERT_TRUE(g);
    auto ok = package::entry57(*g, static_cast<std::int64_t>(plainZip.data.size()));
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->entry.index, 1u);
}

TEST(entryRegular, hostTable) {
    struct row {
        std::uint8_t host;
        std::uint32_t attributes;
        bool regular;
    };
    const row rows[] = {
        {3, 0100644u << 16, true},
        {3, 0, true},
        {3, 0010644u << 16, false},
        {3, 0020644u << 16, false},
        {3, 0040755u << 16, false},
        {3, 0060644u << 16, false},
        {3, 0120777u << 16, false},
        {3, 0140755u << 16, false},
        {3, 0070000u << 16, true},
        {3, 0x10, true},
        {19, 0120777u << 16, false},
        {19, 0100755u << 16, true},
        {0, 0x10, false},
        {0, 0x20, true},
        {11, 0x10, false},
        {11, 0x01, true},
        {14, 0x10 | 0x01, false},
        {14, 0040755u << 16, true},
        {10, 0x10, true},
        {6, 0120777u << 16, true},
        {255, 0xFFFFFFFF, true},
    };
    for (const row& r : rows)
        EXPECT_EQ(package::entryRegular(r.host, r.attributes), r.regular)
            << "host " << int(r.host) << " attributes " << std::oct << r.attributes;
}
} // namespace
