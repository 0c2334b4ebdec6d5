// An entry's bytes through entryStream, over stored and deflated data written into a file at
// test time between bytes that belong to no entry: what it yields, what it refuses, and how
// much of the file it reads to decide.
#include "package/entrystream.h"

#include "os/file.h"
#include "package/errors.h"
#include "tests/support/fixtures.h"
#include "tests/support/zipwriter.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using fixtures::bytes;
using fixtures::readEntry;
using package::entryData;
using package::entryStream;

// Offset at which dataFile puts the entry's bytes, and the length of the filler behind them. Cases
// that must run off the file declare 2 * around more than is there: with 20,000 stored bytes that
// makes 22,000 from this offset, where the file has only 21,000 left.
constexpr std::size_t around = 1000; // bytes of no entry in front of the data and behind it
// The limits on bytes and reads below are built on this value, so it has to follow the block size
// of the stream. A larger block there can break the byte limits of the deflate bombs, a smaller
// one the limit on the number of reads.
constexpr std::uint64_t inBlock = 256 * 1024; // what the stream reads of deflated data at once

// A file that holds data at offset `around`, between filler bytes.
struct dataFile {
    // Declared before the file, so that the file is destroyed first and the directory it lies in
    // after it.
    fixtures::tempDir dir;
    os::File file;
    explicit dataFile(const bytes& data) {
        // The two fillers differ from each other and are not zero, so bytes taken from the wrong
        // side of the data do not look like empty space.
        bytes b(around, 0xA5);
        b.insert(b.end(), data.begin(), data.end());
        b.insert(b.end(), around, 0x5A);
        const std::string path = dir / "data.bin";
        fixtures::writeFile(path, b);
        auto f = os::File::openRead(path);
        EXPECT_TRUE(f);
        // EXPECT and a plain if, because the ASSERT macros return from the function and cannot be
        // used in a constructor. If opening fails, file stays default-constructed and the test
        // goes on with a recorded failure.
        if (f) file = std::move(*f);
    }
};

// What raw deflate data inflates to (the whole stream must be there).
bytes inflated(const bytes& stored) {
    // Negative window bits tell zlib to expect raw deflate data with no zlib header or checksum,
    // which is how a ZIP archive holds it.
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, -MAX_WBITS), Z_OK);
    // Z_FINISH must reach the stream's end in one call, so this 1 MiB is also the limit of what
    // the helper can inflate; a longer output fails the expectation on Z_STREAM_END.
    bytes out(1 << 20);
    z.next_in = const_cast<Bytef*>(stored.data());
    z.avail_in = static_cast<uInt>(stored.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    inflateEnd(&z);
    return out;
}

// A deflate stream of 23 bytes (found by fuzz/fuzz_entrystream.cpp) after whose last output
// byte zlib has all the stored bytes and still needs one more call to reach the stream's end.
const bytes lateEnd = {0xed, 0xc1, 0x31, 0x01, 0x00, 0x00, 0x00, 0xc2, 0xa0, 0xf5, 0x4f, 0x6d,
                       0x06, 0x7f, 0xa0, 0x00, 0x00, 0x00, 0x52, 0x3b, 0x4a, 0x27, 0x18};

// Bytes that deflate does not shrink.
bytes incompressible(std::size_t n) {
    return fixtures::content(n, 99);
}

// The test builds a case in a fixed order: content is deflated if method is 8, store turns that
// into the bytes in the file, an entryData is filled with the true values, and declare alters it
// last. The compressed size is taken after store has run, so a store that shortens or lengthens
// the data also changes what is declared, unless declare makes up for it.
struct streamCase {
    const char* name;
    std::uint16_t method;
    bytes content; // what the entry holds
    // The stored bytes; by default the content itself or its deflate stream.
    std::function<bytes(const bytes& stored)> store = [](const bytes& b) { return b; };
    // Changes to what the entry's record declares (sizes, CRC-32), from the true ones.
    std::function<void(entryData&)> declare = [](entryData&) {};
    // True: reading yields exactly content. False: opening still succeeds, and reading fails with
    // errUnsigned.
    bool ok;
    // Of the file at most this many bytes are read (0: the stored bytes and nothing behind).
    std::uint64_t maxBytesRead = 0;
};

// The refused cases here fail on reading, not on opening. What open itself turns down, other
// methods and impossible spans, has tests of its own further down.
std::vector<streamCase> streamCases() {
    const bytes game = fixtures::content(20000, 5);
    // The helpers capture by value because the returned functions outlive this call. Adding 2^32
    // to the true 20,000 bytes catches a size kept in 32 bits: the low half would be 20,000 again,
    // and the entry would wrongly pass.
    const auto more = [](std::uint64_t k) { return [k](entryData& d) { d.size += k; }; };
    const auto less = [](std::uint64_t k) { return [k](entryData& d) { d.size -= k; }; };
    // Takes k bytes off the end, so the stored data must hold at least k. The declared compressed
    // size shrinks with it: the deflate stream breaks off exactly where the record says the data
    // stops.
    const auto cut = [](std::size_t k) {
        return [k](const bytes& b) {
            return bytes(b.begin(), b.end() - static_cast<std::ptrdiff_t>(k));
        };
    };
    // The added bytes count in the declared compressed size. The deflate stream then ends three
    // bytes early with the right content and CRC-32, and only a check for unused stored bytes can
    // refuse it.
    const auto append = [](bytes tail) {
        return [tail](const bytes& b) {
            bytes out = b;
            out.insert(out.end(), tail.begin(), tail.end());
            return out;
        };
    };
    // Replaces the size alone; the compressed size and the CRC-32 stay true.
    const auto sized = [](std::uint64_t size) { return [size](entryData& d) { d.size = size; }; };
    // The first `size` bytes of content declared, with their own CRC-32: only the length lies.
    const auto prefix = [](const bytes& content, std::size_t size) {
        // The size must not exceed the content. As this CRC-32 matches the bytes up to the
        // declared size, a reader that stopped there without looking for more output would accept
        // the entry.
        const std::uint32_t crc = fixtures::crc32Of(bytes(content.begin(), content.begin() + size));
        return [size, crc](entryData& d) {
            d.size = size;
            d.crc = crc;
        };
    };
    const bytes zeros(20000, 0);
    // The zeros shrink to a small part of their 8 MiB, so one block can hold a great deal of
    // output. The bytes of flatBomb hardly shrink, so there the limit is 100,000 + 262,144 =
    // 362,144 bytes read out of about 4 MiB stored.
    const bytes zeroBomb(8 << 20, 0);
    const bytes flatBomb = incompressible(4 << 20);
    // clang-format off
    return {
        {.name = "stored", .method = 0, .content = game, .ok = true},
        {.name = "stored, empty", .method = 0, .content = {}, .ok = true},
        {.name = "deflated", .method = 8, .content = game, .ok = true},
        {.name = "deflated, empty", .method = 8, .content = {}, .ok = true},
        {.name = "deflated, the stream's end reached after its last byte", .method = 8,
         .content = inflated(lateEnd), .store = [](const bytes&) { return lateEnd; }, .ok = true},
        {.name = "deflated, more than one block of stored bytes", .method = 8,
         .content = incompressible(3 * inBlock + 1000), .ok = true},
        {.name = "stored, CRC-32 differs", .method = 0, .content = game,
         .declare = [](entryData& d) { d.crc ^= 1; }, .ok = false},
        {.name = "deflated, CRC-32 differs", .method = 8, .content = game,
         .declare = [](entryData& d) { d.crc ^= 0x80000000; }, .ok = false},
        {.name = "stored, declared one byte longer", .method = 0, .content = game,
         .declare = more(1), .ok = false},
        {.name = "stored, declared one byte shorter", .method = 0, .content = game,
         .declare = less(1), .ok = false},
        {.name = "stored, compressed size one byte short", .method = 0, .content = game,
         .declare = [](entryData& d) { d.compressedSize -= 1; }, .ok = false},
        {.name = "deflated, declared one byte longer", .method = 8, .content = game,
         .declare = more(1), .ok = false},
        {.name = "deflated, declared one byte shorter", .method = 8, .content = game,
         .declare = less(1), .ok = false},
        {.name = "deflated, the stored bytes cut short", .method = 8, .content = game,
         .store = cut(10), .ok = false},
        {.name = "deflated, a stream that never ends", .method = 8, .content = game,
         .store = [game](const bytes&) { return fixtures::deflateRaw(game, false); },
         .ok = false},
        {.name = "deflated, no stored bytes at all", .method = 8, .content = game,
         .store = [](const bytes&) { return bytes{}; }, .ok = false},
        {.name = "deflated, trailing garbage inside the compressed size", .method = 8,
         .content = game, .store = append({1, 2, 3}), .ok = false},
        {.name = "deflated, a damaged stream", .method = 8, .content = game,
         .store = [](const bytes& b) {
             bytes out = b;
             // The low three bits of the first 0xFF mark a final block of type 3, which deflate
             // reserves, so inflating fails at the very start. The length is unchanged, leaving
             // the damage as the only reason to refuse.
             for (std::size_t k = 0; k < 16; ++k) out[k] = 0xFF;
             return out;
         }, .ok = false},
        {.name = "stored, data that runs past the end of the file", .method = 0, .content = game,
         .declare = [](entryData& d) { d.compressedSize += 2 * around; d.size += 2 * around; },
         .ok = false, .maxBytesRead = 20000 + 2 * around},
        {.name = "deflated, data that runs past the end of the file", .method = 8,
         .content = game, .store = cut(10),
         .declare = [](entryData& d) { d.compressedSize += 10 + 2 * around; }, .ok = false,
         .maxBytesRead = std::uint64_t{inBlock}},
        {.name = "stored, 2^31 bytes declared", .method = 0, .content = game,
         .declare = sized(std::uint64_t{1} << 31), .ok = false},
        {.name = "deflated, 2^31 - 1 bytes declared", .method = 8, .content = game,
         .declare = sized((std::uint64_t{1} << 31) - 1), .ok = false},
        {.name = "deflated, 2^32 - 1 bytes declared", .method = 8, .content = game,
         .declare = sized((std::uint64_t{1} << 32) - 1), .ok = false},
        {.name = "deflated, 2^32 bytes declared", .method = 8, .content = game,
         .declare = sized(std::uint64_t{1} << 32), .ok = false},
        {.name = "deflated, 2^32 + 20,000 bytes declared", .method = 8, .content = game,
         .declare = more(std::uint64_t{1} << 32), .ok = false},
        {.name = "stored, 2^32 + 20,000 bytes declared and stored", .method = 0, .content = game,
         .declare = [](entryData& d) { d.size += std::uint64_t{1} << 32; d.compressedSize = d.size; },
         .ok = false, .maxBytesRead = 20000 + 2 * around},
        // A deflate bomb: it declares 100,000 bytes and inflates far beyond. Reading stops at
        // the declared size and one block more of the stored bytes.
        {.name = "deflate bomb of zeros", .method = 8, .content = zeroBomb,
         .declare = prefix(zeroBomb, 100000), .ok = false, .maxBytesRead = inBlock},
        {.name = "deflate bomb of bytes that do not shrink", .method = 8, .content = flatBomb,
         .declare = prefix(flatBomb, 100000), .ok = false, .maxBytesRead = 100000 + inBlock},
        {.name = "deflated zeros, one byte shorter with the CRC-32 of what is declared",
         .method = 8, .content = zeros, .declare = prefix(zeros, zeros.size() - 1), .ok = false},
        {.name = "deflated, one byte shorter with the CRC-32 of what is declared", .method = 8,
         .content = game, .declare = prefix(game, game.size() - 1), .ok = false},
        {.name = "stored, one byte shorter with the CRC-32 of what is declared", .method = 0,
         .content = game, .declare = prefix(game, game.size() - 1), .ok = false},
    };
    // clang-format on
}

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the raw bytes
// of the struct.
void PrintTo(const streamCase& c, std::ostream* os) {
    *os << c.name;
}

class streamTable : public testing::TestWithParam<streamCase> {};

TEST_P(streamTable, entryStream) {
    const streamCase& c = GetParam();
    // store is given the deflated bytes for method 8 and the plain content otherwise, so cut and
    // append work on what lies in the file.
    const bytes stored = c.store(c.method == 8 ? fixtures::deflateRaw(c.content) : c.content);
    dataFile f(stored);
    entryData d{.offset = static_cast<std::int64_t>(around),
                .compressedSize = stored.size(),
                .method = c.method,
                .size = c.content.size(),
                .crc = fixtures::crc32Of(c.content)};
    c.declare(d);
    // The largest piece exceeds the content of each accepted case, the longest being 787,432
    // bytes. The odd sizes do not divide 20,000: 61 goes in 327 times and leaves 53, so the end
    // falls inside a piece.
    for (std::size_t piece :
         {std::size_t{1} << 20, std::size_t{64} << 10, std::size_t{4093}, std::size_t{61}}) {
        SCOPED_TRACE(piece);
        // A new counter for each piece size, so that reads of the pass before do not count against
        // the limits.
        fixtures::countingReader reader(f.file);
        auto s = entryStream::open(reader, d);
        // Holds for the refused cases too: a false size or CRC-32 shows only once data is read.
        ASSERT_TRUE(s) << s.error().message();
        EXPECT_EQ(reader.reads, 0) << "opening reads nothing";
        auto got = readEntry(*s, piece);
        if (c.ok) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, c.content);
        } else {
            ASSERT_FALSE(got) << "yielded " << got->size() << " bytes";
            EXPECT_EQ(got.error(), package::errUnsigned);
            // A caller that tries again after a failure must not get more bytes or a normal end.
            std::uint8_t b = 0;
            EXPECT_FALSE(s->read(&b, 1)) << "an error stays";
        }
        EXPECT_GE(reader.lowest, d.offset) << "nothing in front of the data is read";
        // The compressed size is the declared one, after declare has changed it: for the stored
        // case one byte short the limit is 19,999, not 20,000.
        const std::uint64_t bound = c.maxBytesRead ? c.maxBytesRead : d.compressedSize;
        EXPECT_LE(reader.bytesGot, bound);
        if (c.maxBytesRead == 0) {
            EXPECT_LE(reader.highest, d.offset + static_cast<std::int64_t>(d.compressedSize))
                << "nothing behind the stored bytes is read";
        }
        // Deflated data is read in blocks, whatever the pieces asked for.
        if (c.method == 8) {
            // The division rounds down; the 2 allows for a partial last block and one read more.
            // About 787,000 stored bytes give 3 + 2 = 5 reads, even when the caller asks for 61
            // bytes at a time.
            EXPECT_LE(static_cast<std::uint64_t>(reader.reads), d.compressedSize / inBlock + 2);
        }
    }
}

std::string caseName(const testing::TestParamInfo<streamCase>& info) {
    std::string n;
    // GoogleTest accepts only letters, digits and underscores here, so "stored, empty" becomes
    // stored__empty. Names must stay unique after this change, so two cases may not differ in
    // punctuation alone.
    for (char ch : std::string(info.param.name))
        n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return n;
}

INSTANTIATE_TEST_SUITE_P(entries, streamTable, testing::ValuesIn(streamCases()), caseName);

TEST(entryStream, opensOnlyStoredAndDeflated) {
    const bytes data = fixtures::content(2000);
    dataFile f(data);
    // The data is plain content and no deflate stream, yet method 8 must open: open decides by the
    // method and leaves the data to the first read.
    for (int m : {0, 1, 6, 8, 9, 12, 14, 93, 95, 98, 99, 0xFFFF}) {
        const auto method = static_cast<std::uint16_t>(m);
        SCOPED_TRACE(method);
        auto s = entryStream::open(f.file, {.offset = static_cast<std::int64_t>(around),
                                            .compressedSize = data.size(),
                                            .method = method,
                                            .size = data.size(),
                                            .crc = fixtures::crc32Of(data)});
        EXPECT_EQ(s.has_value(), method == 0 || method == 8);
        if (!s) {
            EXPECT_EQ(s.error(), package::errUnsigned);
        }
    }
}

TEST(entryStream, refusesASpanBeyondTheLargestOffset) {
    dataFile f(fixtures::content(10));
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    struct row {
        const char* name;
        std::int64_t offset;
        std::uint64_t compressedSize;
        bool opens;
    };
    // Offset plus compressed size may reach the largest 64-bit signed value but not pass it: max -
    // 10 with 10 bytes ends exactly on it, with 11 one beyond. The last row would turn into -1 if
    // the size were converted to signed before the check.
    const row rows[] = {
        {"a negative offset", -1, 10, false},
        {"up to the largest offset", max - 10, 10, true},
        {"one byte beyond it", max - 10, 11, false},
        {"the largest compressed size", 0, std::numeric_limits<std::uint64_t>::max(), false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        for (std::uint16_t method : {std::uint16_t{0}, std::uint16_t{8}}) {
            auto s = entryStream::open(f.file, {.offset = r.offset,
                                                .compressedSize = r.compressedSize,
                                                .method = method,
                                                .size = 10,
                                                .crc = 0});
            // Both methods must agree. A stored entry whose two sizes differ does open in the
            // table above, so the span is what refuses the row with 11 bytes.
            EXPECT_EQ(s.has_value(), r.opens) << "method " << method;
            if (s) {
                // The file has 2,010 bytes, so a span near the largest offset opens but holds no
                // data, and that has to be an error, not an empty entry.
                EXPECT_FALSE(readEntry(*s, 100)) << "nothing there to read";
            }
        }
    }
}

// The read that completes the declared size checks the end at once, so that a caller who asks
// for no byte more still learns of a bad CRC-32 or of data beyond the size.
TEST(entryStream, theLastReadChecksTheEnd) {
    const bytes data = fixtures::content(5000, 3);
    for (std::uint16_t method : {std::uint16_t{0}, std::uint16_t{8}}) {
        SCOPED_TRACE(method);
        const bytes stored = method == 8 ? fixtures::deflateRaw(data) : data;
        dataFile f(stored);
        const entryData d{.offset = static_cast<std::int64_t>(around),
                          .compressedSize = stored.size(),
                          .method = method,
                          .size = data.size(),
                          .crc = fixtures::crc32Of(data)};
        // Exactly the declared size, so the loops below do not ask for a byte beyond it.
        std::vector<std::uint8_t> buf(data.size());
        {
            auto s = entryStream::open(f.file, d);
            ASSERT_TRUE(s);
            std::size_t got = 0;
            // A read may return fewer bytes than asked for. Zero would mean the end, so it is
            // refused here, where bytes are still due.
            while (got < buf.size()) {
                auto n = s->read(buf.data() + got, buf.size() - got);
                ASSERT_TRUE(n);
                ASSERT_GT(*n, 0u);
                got += *n;
            }
            EXPECT_EQ(buf, data);
            // Asking for no bytes at the end is a success with 0, the same answer as a real read
            // gets there.
            auto end = s->read(buf.data(), 0);
            ASSERT_TRUE(end);
            EXPECT_EQ(*end, 0u);
            end = s->read(buf.data(), 1);
            ASSERT_TRUE(end);
            EXPECT_EQ(*end, 0u) << "the end stays the end";
        }
        // Only the CRC-32 is wrong, so the content can come out complete and the mismatch shows at
        // the last byte.
        entryData wrong = d;
        wrong.crc ^= 1;
        auto s = entryStream::open(f.file, wrong);
        ASSERT_TRUE(s);
        bool failed = false;
        // Earlier reads may succeed; the error has to come no later than the read that would fill
        // the buffer.
        for (std::size_t got = 0; got < buf.size() && !failed;) {
            auto n = s->read(buf.data() + got, buf.size() - got);
            if (!n)
                failed = true;
            else
                got += *n;
        }
        EXPECT_TRUE(failed) << "the bytes of the declared size came without an error";
    }
}

} // namespace
