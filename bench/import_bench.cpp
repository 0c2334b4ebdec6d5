// The import (stage) of one package into a store folder, timed, with the process's peak
// resident memory.
//
//   import_bench make <file> <MiB>      makes a signed game file of that size (version 5.8.1)
//   import_bench import <package> <store folder>
//                                       imports it into the (fresh) store folder and prints
//                                       "import <bytes> <seconds> <peak RSS KiB>"
#include "os/file.h"
#include "os/path.h"
#include "package/signed.h"
#include "store/store.h"
#include "tools/sign/signer.h"

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr std::size_t block = 1 << 20;

// A fixed bench key: files made once stay valid for later runs.
sign::keypair benchKey() {
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i)
        seed[i] = static_cast<std::uint8_t>(0xc0 + i);
    return sign::fromSeed(seed);
}

int fail(const std::string& what, std::error_code ec) {
    std::fprintf(stderr, "import_bench: %s: %s\n", what.c_str(), ec.message().c_str());
    return 1;
}

// Deterministic content that deflate can shrink by about half, like an executable, and that no
// file system stores as holes.
void fill(std::uint8_t* p, std::size_t n, std::uint64_t& x) {
    for (std::size_t i = 0; i < n; ++i) {
        if ((i & 7) == 0) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
        }
        p[i] = static_cast<std::uint8_t>(0x40 + ((x >> (8 * (i & 7))) & 0x0F));
    }
}

int make(const std::string& path, std::int64_t size) {
    const std::int64_t contentSize = size - package::trailerSize;
    auto tmp = path + ".part";
    (void)os::removeFile(tmp);
    auto f = os::File::createNew(tmp);
    if (!f) return fail("creating " + tmp, f.error());
    auto buf = std::make_unique<std::uint8_t[]>(block);
    package::sha256 h;
    std::uint64_t x = 0x9e3779b97f4a7c15;
    for (std::int64_t left = contentSize; left > 0;) {
        auto n = static_cast<std::size_t>(std::min<std::int64_t>(left, block));
        fill(buf.get(), n, x);
        h.update(buf.get(), n);
        if (auto ec = f->write(buf.get(), n)) return fail("writing " + tmp, ec);
        left -= static_cast<std::int64_t>(n);
    }
    auto t = sign::makeTrailer(benchKey(), package::gameMagic, {5, 8, 1},
                               static_cast<std::uint64_t>(contentSize), h.finish());
    if (auto ec = f->write(t.data(), t.size())) return fail("writing " + tmp, ec);
    if (auto ec = f->close()) return fail("closing " + tmp, ec);
    if (auto ec = os::renameReplace(tmp, path)) return fail("renaming " + tmp, ec);
    return 0;
}

int importOnce(const std::string& package, const std::string& cache) {
    const auto k = benchKey();
    const store::pellmarUpdates u{cache, package::key(k.pub.begin(), k.pub.end())};
    const auto t0 = std::chrono::steady_clock::now();
    auto v = u.stage(package, package::minVersion);
    const auto t1 = std::chrono::steady_clock::now();
    if (!v) return fail("importing " + package, v.error());
    auto st = os::lstat(u.binary(*v));
    if (!st) return fail("looking at the stored file", st.error());
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("import %lld %.4f %ld\n", static_cast<long long>(st->size),
                std::chrono::duration<double>(t1 - t0).count(), ru.ru_maxrss);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "make" && argc == 4) return make(argv[2], std::strtoll(argv[3], nullptr, 10) << 20);
    if (cmd == "import" && argc == 4) return importOnce(argv[2], argv[3]);
    std::fputs("usage: import_bench make <file> <MiB>\n"
               "       import_bench import <package> <store folder>\n",
               stderr);
    return 2;
}
