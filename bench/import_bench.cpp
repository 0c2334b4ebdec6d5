// The import (stage) of one package into a store folder, timed, with the process's peak
// resident memory.
//
//   import_bench make <file> <MiB>      makes a signed game file of that size (version 5.8.1)
//   import_bench import <package> <store folder>
//                                       imports it into the (fresh) store folder and prints
//                                       "import <bytes> <seconds> <peak RSS KiB>"
#include "bench/benchfile.h"
#include "bench/peak.h"
#include "os/file.h"
#include "os/path.h"
#include "package/signed.h"
#include "store/store.h"
#include "tools/sign/signer.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

int fail(const std::string& what, std::error_code ec) {
    return bench::fail("import_bench", what, ec);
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
    return bench::makeSigned("import_bench", path, size, bench::key(0xc0), fill);
}

int importOnce(const std::string& package, const std::string& cache) {
    const auto k = bench::key(0xc0);
    const store::pellmarUpdates u{cache, package::key(k.pub.begin(), k.pub.end())};
    const auto t0 = std::chrono::steady_clock::now();
    auto v = u.stage(package, package::minVersion);
    const auto t1 = std::chrono::steady_clock::now();
    if (!v) return fail("importing " + package, v.error());
    auto st = os::lstat(u.binary(*v));
    if (!st) return fail("looking at the stored file", st.error());
    std::printf("import %lld %.4f %ld\n", static_cast<long long>(st->size),
                std::chrono::duration<double>(t1 - t0).count(), bench::peakKiB());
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
