// What the benchmark programs share: a fixed key, so files made once stay valid for later runs,
// and the making of a large signed game file from generated content.
#pragma once

#include "os/file.h"
#include "package/crypto.h"
#include "package/signed.h"
#include "tools/sign/signer.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace bench {

// The key pair of the seed base, base + 1, ..., base + 31.
inline sign::keypair key(std::uint8_t base) {
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i)
        seed[i] = static_cast<std::uint8_t>(base + i);
    return sign::fromSeed(seed);
}

inline int fail(std::string_view prog, const std::string& what, std::error_code ec) {
    std::fprintf(stderr, "%.*s: %s: %s\n", static_cast<int>(prog.size()), prog.data(), what.c_str(),
                 ec.message().c_str());
    return 1;
}

// Fills n bytes and carries its generator state in x from one call to the next.
using filler = void (*)(std::uint8_t* p, std::size_t n, std::uint64_t& x);

// Writes a signed file of `size` bytes (a game file 5.8.1 unless told otherwise) through a
// staging name, content from fill.
inline int makeSigned(std::string_view prog, const std::string& path, std::int64_t size,
                      const sign::keypair& k, filler fill,
                      std::string_view magic = package::gameMagic,
                      package::version57 version = {5, 8, 1}) {
    constexpr std::size_t block = 1 << 20;
    const std::int64_t contentSize = size - package::trailerSize;
    const auto tmp = path + ".part";
    (void)os::removeFile(tmp);
    auto f = os::File::createNew(tmp);
    if (!f) return fail(prog, "creating " + tmp, f.error());
    auto buf = std::make_unique<std::uint8_t[]>(block);
    package::sha256 h;
    std::uint64_t x = 0x9e3779b97f4a7c15;
    for (std::int64_t left = contentSize; left > 0;) {
        auto n = static_cast<std::size_t>(std::min<std::int64_t>(left, block));
        fill(buf.get(), n, x);
        h.update(buf.get(), n);
        if (auto ec = f->write(buf.get(), n)) return fail(prog, "writing " + tmp, ec);
        left -= static_cast<std::int64_t>(n);
    }
    auto t =
        sign::makeTrailer(k, magic, version, static_cast<std::uint64_t>(contentSize), h.finish());
    if (auto ec = f->write(t.data(), t.size())) return fail(prog, "writing " + tmp, ec);
    if (auto ec = f->close()) return fail(prog, "closing " + tmp, ec);
    if (auto ec = os::renameReplace(tmp, path)) return fail(prog, "renaming " + tmp, ec);
    return 0;
}

} // namespace bench
