// The ZIP structures read without libzip: the local header in front of an entry's data.
#include "package/zipdir.h"

#include "os/file.h"
#include "package/errors.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace {

using fixtures::bytes;

// A local header at offset 10 whose name is 5 and whose extra field is 9 bytes long, and 14
// bytes of name and extra field behind it.
bytes withLocalHeader() {
    bytes b(10, 0);
    const std::uint8_t fixed[30] = {'P', 'K', 3, 4, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                    0,   0,   0, 0, 0,  0, 0, 0, 0, 0, 0, 5, 0, 9, 0};
    b.insert(b.end(), fixed, fixed + 30);
    b.resize(b.size() + 14, 'x');
    return b;
}

TEST(zipdir, dataOffsetTable) {
    constexpr std::uint64_t last =
        std::numeric_limits<std::int64_t>::max() - 30 - 2 * 0xFFFF; // the last offset looked at
    struct row {
        const char* name;
        std::uint64_t offset;
        std::optional<std::int64_t> want; // nothing: errUnsigned
        int maxReads;                     // a cut header takes two: what is there, then the end
        std::size_t cut = 0;              // bytes cut off the end of the file
    };
    const row rows[] = {
        {.name = "past the header, its name and extra field",
         .offset = 10,
         .want = 54,
         .maxReads = 1},
        {.name = "no local header signature", .offset = 11, .want = {}, .maxReads = 1},
        {.name = "header cut short by the end of the file",
         .offset = 10,
         .want = {},
         .maxReads = 2,
         .cut = 25},
        {.name = "behind the end of the file", .offset = 1000, .want = {}, .maxReads = 1},
        {.name = "the last offset looked at", .offset = last, .want = {}, .maxReads = 1},
        {.name = "an offset whose data offset could overflow",
         .offset = last + 1,
         .want = {},
         .maxReads = 0},
        {.name = "the largest offset",
         .offset = std::numeric_limits<std::uint64_t>::max(),
         .want = {},
         .maxReads = 0},
    };
    fixtures::tempDir dir;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        bytes b = withLocalHeader();
        b.resize(b.size() - r.cut);
        const std::string path = dir / "local.bin";
        fixtures::writeFile(path, b);
        auto f = os::File::openRead(path);
        ASSERT_TRUE(f);
        fixtures::countingReader reader(*f);
        auto got = package::dataOffset(reader, r.offset);
        EXPECT_LE(reader.reads, r.maxReads);
        if (r.want) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, *r.want);
        } else {
            ASSERT_FALSE(got) << "offset " << *got;
            EXPECT_EQ(got.error(), package::errUnsigned);
        }
    }
}

} // namespace
