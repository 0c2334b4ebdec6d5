// entryStream over stored and deflated data held in memory, with declared sizes and CRC-32s
// that may lie. The input is a 16-byte header and the stored bytes behind it:
//
//   0      method: bit 7 set: the byte itself (refused unless 0 or 8); else bit 0: 8, or 0
//   1      bit 0: the CRC-32 at 8 counts, else the true one of as much of what the data yields
//                 as is declared (so that the length alone may lie)
//          bit 1: the size at 4 counts, else the true one plus the signed byte at 2
//          bit 2: the compressed size at 12 counts, else the stored bytes at hand
//   2      size difference (signed)
//   3      piece size of the reads: (byte + 1) * 61
//   4..15  size, CRC-32, compressed size (little-endian, 32 bits each)
//
// What the data truly yields is worked out beside the stream with zlib's inflate in one go. The
// stream must succeed exactly when the data yields the declared size with the declared CRC-32
// and nothing trails it within the compressed size, and then yield those bytes; it never yields
// more than the declared size, and reads nothing outside the stored bytes.
#include "fuzz/memory.h"
#include "package/entrystream.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

namespace {

constexpr std::size_t headerSize = 16;
constexpr std::size_t truthCap = std::size_t{1} << 24; // inflated bytes looked at beside

std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// What stored bytes truly yield: the bytes, whether they make a whole entry (a deflate stream
// that ends exactly at their end), and whether more would come than truthCap.
struct truth {
    std::vector<std::uint8_t> out;
    bool whole = false;
    bool capped = false;
};

truth yields(std::uint16_t method, std::span<const std::uint8_t> stored) {
    truth t;
    if (method == package::methodStored) {
        t.out.assign(stored.begin(), stored.end());
        t.whole = true;
        return t;
    }
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) std::abort();
    z.next_in = const_cast<Bytef*>(stored.data());
    z.avail_in = static_cast<uInt>(stored.size());
    std::vector<std::uint8_t> buf(64 * 1024);
    int r = Z_OK;
    while (r == Z_OK) {
        z.next_out = buf.data();
        z.avail_out = static_cast<uInt>(buf.size());
        r = inflate(&z, Z_NO_FLUSH);
        t.out.insert(t.out.end(), buf.data(), buf.data() + (buf.size() - z.avail_out));
        if (t.out.size() > truthCap) {
            t.capped = true;
            break;
        }
        if (r == Z_BUF_ERROR && z.avail_out != 0) break; // the input ran out
        if (r == Z_BUF_ERROR) r = Z_OK;
    }
    t.whole = r == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    return t;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < headerSize) return 0;
    const std::uint8_t* h = data;
    const auto method = static_cast<std::uint16_t>(
        h[0] & 0x80 ? h[0] : (h[0] & 1 ? package::methodDeflated : package::methodStored));
    const std::size_t at = size - headerSize; // stored bytes at hand
    const std::uint64_t compressedSize = h[1] & 4 ? le32(h + 12) : at;
    const std::span<const std::uint8_t> stored(data + headerSize,
                                               std::min<std::uint64_t>(compressedSize, at));
    const truth t = yields(method, stored);
    const std::uint64_t declared =
        h[1] & 2
            ? le32(h + 4)
            : static_cast<std::uint64_t>(std::max<std::int64_t>(
                  0, static_cast<std::int64_t>(t.out.size()) + static_cast<std::int8_t>(h[2])));
    const auto crcOf = [&](std::uint64_t n) {
        return static_cast<std::uint32_t>(
            crc32(0, t.out.data(), static_cast<uInt>(std::min<std::uint64_t>(n, t.out.size()))));
    };
    const std::uint32_t trueCrc = crcOf(t.out.size());
    const std::uint32_t crc = h[1] & 1 ? le32(h + 8) : crcOf(declared);

    fuzz::memory src({data, size});
    auto s = package::entryStream::open(src, {.offset = headerSize,
                                              .compressedSize = compressedSize,
                                              .method = method,
                                              .size = declared,
                                              .crc = crc});
    if (method != package::methodStored && method != package::methodDeflated) {
        if (s) std::abort(); // every other method is refused
        return 0;
    }
    if (!s) std::abort();

    std::vector<std::uint8_t> buf((h[3] + 1u) * 61u);
    std::vector<std::uint8_t> got;
    bool ok = false;
    for (;;) {
        auto n = s->read(buf.data(), buf.size());
        if (!n) break;
        if (*n == 0) {
            ok = true;
            break;
        }
        got.insert(got.end(), buf.data(), buf.data() + *n);
        if (got.size() > declared) std::abort(); // never more than the declared size
    }
    // Nothing outside the stored bytes is read.
    if (src.lowest < static_cast<std::int64_t>(headerSize) && src.lowest != INT64_MAX) std::abort();
    if (src.highest > headerSize + compressedSize) std::abort();
    if (t.capped) return 0;

    const bool expected = compressedSize <= at && t.whole && t.out.size() == declared &&
                          trueCrc == crc &&
                          (method == package::methodDeflated || compressedSize == declared);
    if (ok != expected) std::abort();
    if (ok && got != t.out) std::abort();
    return 0;
}
