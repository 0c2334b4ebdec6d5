// Throughput of verify57 over a 1 GiB signed file with a hot page cache, and the files that
// bench/verify.sh hands to the signing tool.
//
//   verify_bench <folder>    makes <folder>/verify-1g.exe (a game file) and
//                            <folder>/verify-1g-launcher.exe (the same content with the
//                            launcher's trailer) if they are missing, writes their public key to
//                            <folder>/verify-1g.pub, then prints "file <path>",
//                            "launcher <path>", "pub <path>",
//                            "verify57 <bytes> <best seconds> <GB/s>", and the same figures for
//                            its two halves alone ("reads", "sha256")
//   verify_bench <folder> once verify57|reads
//                            one pass of verify57, or of its reads alone, over the game file as
//                            the page cache holds it (bench/verify.sh empties the cache first),
//                            printed as "<what> <bytes> <seconds> <GB/s>"
//   verify_bench <folder> where
//                            where verify57's time goes beyond SHA-256 alone, over the game file
//                            as the page cache holds it (see where::run below)
#include "bench/benchfile.h"
#include "os/file.h"
#include "os/path.h"
#include "package/signed.h"
#include "tools/sign/signer.h"

#include "os/readahead.h"
#include "package/crypto.h"
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace {

constexpr std::int64_t contentSize = (std::int64_t{1} << 30) - package::trailerSize;
constexpr std::size_t block = 1 << 20;

int fail(const std::string& what, std::error_code ec) {
    return bench::fail("verify_bench", what, ec);
}

// Deterministic content that no file system can store as holes.
void fill(std::uint8_t* p, std::size_t n, std::uint64_t& x) {
    for (std::size_t i = 0; i < n; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(p + i, &x, std::min<std::size_t>(8, n - i));
    }
}

int make(const std::string& path, const sign::keypair& k, std::string_view magic,
         package::version57 v) {
    std::fprintf(stderr, "verify_bench: making %s (1 GiB)\n", path.c_str());
    return bench::makeSigned("verify_bench", path, contentSize + package::trailerSize, k, fill,
                             magic, v);
}

// The public key file as quarn-sign reads it.
int writePub(const std::string& path, const sign::keypair& k) {
    (void)os::removeFile(path);
    auto f = os::File::createNew(path);
    if (!f) return fail("creating " + path, f.error());
    const auto text = sign::keyText(k.pub);
    if (auto ec = f->write(text.data(), text.size())) return fail("writing " + path, ec);
    if (auto ec = f->close()) return fail("closing " + path, ec);
    return 0;
}

double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

} // namespace

// The same 32 KiB positional reads that verify57 makes, without hashing.
std::error_code readContent(const os::File& f, std::int64_t size, std::uint8_t* buf) {
    const std::int64_t n = size - package::trailerSize;
    for (std::int64_t off = 0; off < n; off += 32 * 1024) {
        auto want = static_cast<std::size_t>(std::min<std::int64_t>(32 * 1024, n - off));
        if (auto ec = os::readFullAt(f, buf, want, off)) return ec;
    }
    return {};
}

// One pass, with nothing read before it.
int once(const std::string& path, const package::key& pub, std::string_view what) {
    auto o = package::regular57(path);
    if (!o) return fail("opening " + path, o.error());
    const std::int64_t size = o->info.size;
    auto buf = std::make_unique<std::uint8_t[]>(32 * 1024);
    auto t0 = std::chrono::steady_clock::now();
    if (what == "verify57") {
        auto v = package::verify57(o->file, pub);
        if (!v) return fail("verifying " + path, v.error());
    } else if (auto ec = readContent(o->file, size, buf.get())) {
        return fail("reading " + path, ec);
    }
    const double s = seconds(std::chrono::steady_clock::now() - t0);
    std::printf("%.*s %lld %.4f %.3f\n", static_cast<int>(what.size()), what.data(),
                static_cast<long long>(size), s, static_cast<double>(size) / s / 1e9);
    return 0;
}

// Where verify57's time goes beyond SHA-256 alone, each way best of 3 over the hot file, as
// "where <way> <seconds>":
//   alone      SHA-256 alone, over one cached 32 KiB buffer (the "sha256" figure, again here);
//   verify57   verify57 as it is;
//   ownBuffer  a reader ahead as verify57's (32 KiB blocks, a ring of 32) beside the hashing, but
//              the hasher hashes a 32 KiB buffer of its own, warm in its cache, in place of each
//              block the reader hands it: what hashing bytes that another core wrote costs;
//   noReads    the same ring handed over, from a source that reads nothing: the hand-over alone;
//   inline     the reads and the hashing on one thread, one after the other;
//   ring<k>    the reads ahead and the hashing with a ring of k blocks.
namespace where {

// A source that reads nothing and says it read all that was asked.
class nothingRead final : public os::readerAt {
  public:
    std::expected<std::size_t, std::error_code> readAt(void*, std::size_t n,
                                                       std::int64_t) const override {
        return n;
    }
};

double best3(const std::function<bool()>& pass) {
    double best = 1e9;
    for (int run = 0; run < 3; ++run) {
        auto t0 = std::chrono::steady_clock::now();
        if (!pass()) return -1;
        best = std::min(best, seconds(std::chrono::steady_clock::now() - t0));
    }
    return best;
}

bool ahead(const os::readerAt& src, std::int64_t n, std::size_t blocks, const std::uint8_t* own) {
    package::sha256 h;
    auto r = os::readAhead::start(src, n, 32 * 1024, blocks);
    if (!r) return false;
    for (;;) {
        auto b = r->next();
        if (!b) return false;
        if (b->empty()) break;
        h.update(own ? own : b->data(), b->size());
    }
    (void)h.finish();
    return true;
}

int run(const os::File& f, std::int64_t size, const package::key& pub) {
    const std::int64_t n = size - package::trailerSize;
    auto own = std::make_unique<std::uint8_t[]>(32 * 1024);
    std::memset(own.get(), 0x5a, 32 * 1024);
    const nothingRead nothing;
    const auto row = [](const char* way, double s) { std::printf("where %s %.4f\n", way, s); };
    row("alone", best3([&] {
            package::sha256 h;
            for (std::int64_t off = 0; off < n; off += 32 * 1024)
                h.update(own.get(),
                         static_cast<std::size_t>(std::min<std::int64_t>(32 * 1024, n - off)));
            (void)h.finish();
            return true;
        }));
    row("verify57", best3([&] { return package::verify57(f, pub).has_value(); }));
    row("ownBuffer", best3([&] { return ahead(f, n, 32, own.get()); }));
    row("noReads", best3([&] { return ahead(nothing, n, 32, nullptr); }));
    row("inline", best3([&] {
            package::sha256 h;
            for (std::int64_t off = 0; off < n; off += 32 * 1024) {
                auto want = static_cast<std::size_t>(std::min<std::int64_t>(32 * 1024, n - off));
                if (os::readFullAt(f, own.get(), want, off)) return false;
                h.update(own.get(), want);
            }
            (void)h.finish();
            return true;
        }));
    for (std::size_t k : {4, 8, 16, 32}) {
        const std::string way = "ring" + std::to_string(k);
        row(way.c_str(), best3([&] { return ahead(f, n, k, nullptr); }));
    }
    return 0;
}

} // namespace where

int main(int argc, char** argv) {
    const bool one =
        argc == 4 && std::string_view(argv[2]) == "once" &&
        (std::string_view(argv[3]) == "verify57" || std::string_view(argv[3]) == "reads");
    const bool whereTo = argc == 3 && std::string_view(argv[2]) == "where";
    if (argc != 2 && !one && !whereTo) {
        std::fputs("usage: verify_bench folder [once verify57|reads]\n", stderr);
        return 2;
    }
    const std::string dir = argv[1];
    if (auto ec = os::makeDirs(dir, 0755)) return fail("creating " + dir, ec);
    const auto path = os::join(dir, "verify-1g.exe");
    const auto launcherPath = os::join(dir, "verify-1g-launcher.exe");
    const auto pubPath = os::join(dir, "verify-1g.pub");
    const auto k = bench::key(0xb0);
    const package::key pub(k.pub.begin(), k.pub.end());

    if (!os::exists(path))
        if (int rc = make(path, k, package::gameMagic, {5, 8, 1})) return rc;
    if (!os::exists(launcherPath))
        if (int rc = make(launcherPath, k, package::launcherMagic, {5, 8, 3})) return rc;
    if (int rc = writePub(pubPath, k)) return rc;
    if (one) return once(path, pub, argv[3]);
    auto o = package::regular57(path);
    if (!o) return fail("opening " + path, o.error());
    const std::int64_t size = o->info.size;
    if (whereTo) return where::run(o->file, size, pub);

    // Warm-up: one plain pass so that both this run and the reference find the file cached.
    {
        auto buf = std::make_unique<std::uint8_t[]>(block);
        for (std::int64_t off = 0; off < size;) {
            auto r = o->file.readAt(buf.get(), block, off);
            if (!r) return fail("reading " + path, r.error());
            if (*r == 0) break;
            off += static_cast<std::int64_t>(*r);
        }
    }
    double best = 1e9;
    for (int run = 0; run < 3; ++run) {
        auto t0 = std::chrono::steady_clock::now();
        auto v = package::verify57(o->file, pub);
        auto t1 = std::chrono::steady_clock::now();
        if (!v) return fail("verifying " + path, v.error());
        best = std::min(best, seconds(t1 - t0));
    }
    // Where the time goes: the same 32 KiB positional reads without hashing, and hashing the
    // same amount from one cached 32 KiB buffer without reading.
    auto buf = std::make_unique<std::uint8_t[]>(32 * 1024);
    double readBest = 1e9, hashBest = 1e9;
    for (int run = 0; run < 3; ++run) {
        auto t0 = std::chrono::steady_clock::now();
        if (auto ec = readContent(o->file, size, buf.get())) return fail("reading " + path, ec);
        auto t1 = std::chrono::steady_clock::now();
        package::sha256 h;
        for (std::int64_t off = 0; off < size - package::trailerSize; off += 32 * 1024)
            h.update(buf.get(), static_cast<std::size_t>(std::min<std::int64_t>(
                                    32 * 1024, size - package::trailerSize - off)));
        (void)h.finish();
        auto t2 = std::chrono::steady_clock::now();
        readBest = std::min(readBest, seconds(t1 - t0));
        hashBest = std::min(hashBest, seconds(t2 - t1));
    }
    const auto gbs = [&](double s) { return static_cast<double>(size) / s / 1e9; };
    std::printf("file %s\n", path.c_str());
    std::printf("launcher %s\n", launcherPath.c_str());
    std::printf("pub %s\n", pubPath.c_str());
    std::printf("verify57 %lld %.4f %.3f\n", static_cast<long long>(size), best, gbs(best));
    std::printf("reads %lld %.4f %.3f\n", static_cast<long long>(size), readBest, gbs(readBest));
    std::printf("sha256 %lld %.4f %.3f\n", static_cast<long long>(size), hashBest, gbs(hashBest));
    return 0;
}
