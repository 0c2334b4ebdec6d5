// inspect57 over an in-memory source with a fixed key. The first eight input bytes give the size
// that the caller claims (so that sizes beyond the bytes at hand, and short sources, come up);
// the rest is the source. An accepted trailer must fit the size, carry a version, and have been
// read at size - 132 only.
#include "fuzz/memory.h"
#include "package/signed.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

namespace {

using fuzz::memory;

// RFC 8032 TEST 1's public key.
const package::key fixedKey = {0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe,
                               0xd3, 0xc9, 0x64, 0x07, 0x3a, 0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6,
                               0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return 0;
    std::uint64_t claimed = 0;
    for (int i = 0; i < 8; ++i)
        claimed = claimed << 8 | data[i];
    // Mostly sizes near the bytes at hand, sometimes anything at all.
    std::span<const std::uint8_t> rest(data + 8, size - 8);
    auto sz = (claimed >> 63) ? static_cast<std::int64_t>(claimed)
                              : static_cast<std::int64_t>(rest.size()) +
                                    static_cast<std::int8_t>(claimed & 0xff);
    memory src(rest);
    auto r = package::inspect57(src, sz, fixedKey);
    if (sz < package::minSignedSize || sz > package::maxSignedSize) {
        if (r || src.lowest != INT64_MAX) std::abort(); // refused sizes are never read
        return 0;
    }
    if (src.lowest != INT64_MAX && src.lowest != sz - package::trailerSize) std::abort();
    if (r) {
        if (r->version.zero()) std::abort();
        auto t = package::trailer57::parse(
            std::span<const std::uint8_t, 132>(rest.data() + (sz - package::trailerSize), 132));
        if (t.contentLength != static_cast<std::uint64_t>(sz - package::trailerSize)) std::abort();
        if (std::memcmp(t.magic.data(), package::gameMagic.data(), 16) != 0) std::abort();
    }
    return 0;
}
