// Reading an archive's entries back through libzip: the listing, stored and deflated data, what
// counts as damaged, and where an entry's stored data begins.
#include "package/archive.h"

#include "os/file.h"
#include "package/errors.h"
#include "tests/support/fixtures.h"
#include "tests/support/zipwriter.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using fixtures::bytes;
using fixtures::fileItem;
using fixtures::folderItem;
using fixtures::zipFile;
using fixtures::zipItem;

struct opened {
    fixtures::tempDir dir;
    os::File file;
    std::optional<package::archive> zip;
};

void openArchive(opened& o, const zipFile& zf) {
    const std::string path = o.dir / "a.zip";
    fixtures::writeFile(path, zf.data);
    auto f = os::File::openRead(path);
    ASSERT_TRUE(f);
    o.file = std::move(*f);
    auto z = package::archive::open(o.file, static_cast<std::int64_t>(zf.data.size()));
    ASSERT_TRUE(z);
    o.zip.emplace(std::move(*z));
}

// Everything the entry yields, read in pieces of n bytes, or the first read error.
std::expected<bytes, std::error_code> readAll(package::entryStream& s, std::size_t n) {
    bytes out;
    std::vector<std::uint8_t> buf(n);
    for (;;) {
        auto got = s.read(buf.data(), buf.size());
        if (!got) return std::unexpected(got.error());
        if (*got == 0) return out;
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*got));
    }
}

TEST(archive, listsEntriesInDirectoryOrder) {
    opened o;
    openArchive(o, fixtures::makeZip(
                       {fileItem("z.txt", 100, 3), folderItem("a/"), fileItem("a/m.bin", 100, 3)}));
    ASSERT_TRUE(o.zip);
    ASSERT_EQ(o.zip->count(), 3u);
    const char* names[] = {"z.txt", "a/", "a/m.bin"};
    for (std::uint64_t i = 0; i < 3; ++i) {
        auto e = o.zip->entry(i);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->name, names[i]);
    }
    EXPECT_FALSE(o.zip->entry(3));
}

TEST(archive, refusesWhatIsNoArchive) {
    fixtures::tempDir dir;
    const std::string path = dir / "x.zip";
    const bytes junk = fixtures::content(5000);
    fixtures::writeFile(path, junk);
    auto f = os::File::openRead(path);
    ASSERT_TRUE(f);
    auto z = package::archive::open(*f, static_cast<std::int64_t>(junk.size()));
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
    for (std::size_t piece : {std::size_t{1000}, std::size_t{1} << 20}) {
        for (std::uint64_t i = 0; i < 2; ++i) {
            auto e = o.zip->entry(i);
            ASSERT_TRUE(e);
            auto s = o.zip->openEntry(*e);
            ASSERT_TRUE(s);
            auto data = readAll(*s, piece);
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
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        zipItem it = fileItem("g.bin", 5000, 7);
        r.change(it);
        zipFile zf = fixtures::makeZip({it});
        r.damage(zf);
        opened o;
        openArchive(o, zf);
        ASSERT_TRUE(o.zip);
        auto e = o.zip->entry(0);
        ASSERT_TRUE(e);
        auto s = o.zip->openEntry(*e);
        ASSERT_TRUE(s);
        auto data = readAll(*s, 4096);
        EXPECT_FALSE(data) << "read " << data->size() << " bytes without an error";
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
    for (std::uint64_t i = 0; i < 2; ++i) {
        auto e = o.zip->entry(i);
        ASSERT_TRUE(e);
        auto s = o.zip->openEntry(*e);
        EXPECT_FALSE(s) << "entry " << i;
    }
}

// Where an entry's stored data begins: past its local header, whatever name and extra field
// lengths that header holds, found in one read of its fixed 30 bytes; an entry whose central
// record names no local header has none.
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

    fixtures::tempDir dir;
    const std::string path = dir / "a.zip";
    fixtures::writeFile(path, zf.data);
    auto f = os::File::openRead(path);
    ASSERT_TRUE(f);
    fixtures::countingReader reader(*f);
    auto zip = package::archive::open(reader, static_cast<std::int64_t>(zf.data.size()));
    ASSERT_TRUE(zip) << zip.error().message();
    ASSERT_EQ(zip->count(), 6u);
    for (std::uint64_t i = 0; i < zip->count(); ++i) {
        SCOPED_TRACE(i);
        auto e = zip->entry(i);
        ASSERT_TRUE(e);
        reader.reads = 0;
        reader.bytesAsked = 0;
        auto at = zip->dataOffset(*e);
        EXPECT_EQ(reader.reads, 1);
        EXPECT_EQ(reader.bytesAsked, 30u);
        if (i < 4) {
            ASSERT_TRUE(at) << at.error().message();
            EXPECT_EQ(*at, static_cast<std::int64_t>(zf.dataOffsets[i]));
        } else {
            ASSERT_FALSE(at) << "offset " << *at;
            EXPECT_EQ(at.error(), package::errUnsigned);
        }
    }
}

} // namespace
