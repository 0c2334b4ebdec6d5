// What an archive made to cost time and memory costs the import before it is refused, beside
// an ordinary import of a package of the same size; each run in a process of its own, so that
// its peak resident memory is its own.
//
//   archive_bench records <zip> <records> <declared> <end records>
//       makes an archive of one stored signed game (5.8.1) and further empty entries up to
//       <records> in all, whose end record declares <declared> entries
//       (16 bits of it, as InfoZIP writes counts above 65,535) and whose comment holds
//       <end records> - 1 copies of the end record
//   archive_bench ordinary <zip> <bytes>
//       makes an archive of about that size that holds one stored signed game (5.8.1)
//   archive_bench biggest <zip>
//       makes the biggest directory the entry rule lets through (1,024 records whose names,
//       extra fields and comments are 65,535 bytes each), the first of them a stored game
//   archive_bench bomb <zip>
//       makes an archive whose game entry declares 100,000 bytes and inflates to 1 GiB
//   archive_bench import <zip> <store folder>
//       imports it into the (fresh) store folder and prints
//       "<code> <seconds> <peak RSS KiB> <reads> <bytes read> <bytes the import read>": the
//       code the import answers (imported, invalid, ...), its time and the process's peak
//       resident memory, the positional reads and bytes that the choice of the entry
//       (entry57) takes, counted in a second run, and the bytes the import itself read
#include "bench/benchfile.h"
#include "bench/peak.h"
#include "os/file.h"
#include "package/entry57.h"
#include "package/errors.h"
#include "package/signed.h"
#include "store/store.h"

#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::string_view prog = "archive_bench";
constexpr std::size_t gameSize = 4096;

int fail(const std::string& what, std::error_code ec) {
    return bench::fail(prog, what, ec);
}

void fill(std::uint8_t* p, std::size_t n, std::uint64_t& x) {
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 6364136223846793005u + 1442695040888963407u;
        p[i] = static_cast<std::uint8_t>(x >> 56);
    }
}

// Little-endian record building, flushed to the file in large pieces.
class out {
  public:
    explicit out(os::File& f) : f_(f) {}
    void u16(std::uint64_t v) {
        b_.push_back(static_cast<std::uint8_t>(v));
        b_.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    void u32(std::uint64_t v) {
        u16(v & 0xFFFF);
        u16(v >> 16 & 0xFFFF);
    }
    void raw(const void* p, std::size_t n) {
        const auto* c = static_cast<const std::uint8_t*>(p);
        b_.insert(b_.end(), c, c + n);
    }
    void str(std::string_view s) { raw(s.data(), s.size()); }
    std::uint64_t pos() const { return written_ + b_.size(); }
    std::error_code flush(bool all = false) {
        if (b_.empty() || (!all && b_.size() < (1u << 20))) return {};
        auto ec = f_.write(b_.data(), b_.size());
        written_ += b_.size();
        b_.clear();
        return ec;
    }

  private:
    os::File& f_;
    std::vector<std::uint8_t> b_;
    std::uint64_t written_ = 0;
};

void localHeader(out& o, std::string_view name, std::uint32_t crc, std::uint64_t csize,
                 std::uint64_t size, std::uint16_t method = package::methodStored) {
    o.u32(0x04034b50);
    o.u16(20);
    o.u16(0);
    o.u16(method);
    o.u16(0);
    o.u16(0x21);
    o.u32(crc);
    o.u32(csize);
    o.u32(size);
    o.u16(name.size());
    o.u16(0);
    o.str(name);
}

void centralRecord(out& o, std::string_view name, std::uint32_t crc, std::uint64_t csize,
                   std::uint64_t size, std::uint64_t offset,
                   std::uint16_t method = package::methodStored, std::string_view extra = {},
                   std::string_view comment = {}) {
    o.u32(0x02014b50);
    o.u16(3 << 8 | 63);
    o.u16(20);
    o.u16(0);
    o.u16(method);
    o.u16(0);
    o.u16(0x21);
    o.u32(crc);
    o.u32(csize);
    o.u32(size);
    o.u16(name.size());
    o.u16(extra.size());
    o.u16(comment.size());
    o.u16(0);
    o.u16(0);
    o.u32(0100644u << 16);
    o.u32(offset);
    o.str(name);
    o.str(extra);
    o.str(comment);
}

void endRecord(out& o, std::uint64_t declared, std::uint64_t size, std::uint64_t offset,
               std::size_t commentSize) {
    o.u32(0x06054b50);
    o.u16(0);
    o.u16(0);
    o.u16(declared & 0xFFFF);
    o.u16(declared & 0xFFFF);
    o.u32(size);
    o.u32(offset);
    o.u16(commentSize);
}

// A signed game of n bytes in memory, made through a file as the other benchmarks make theirs.
std::vector<std::uint8_t> gameBytes(const std::string& scratch, std::int64_t n, int& rc) {
    rc = bench::makeSigned(prog, scratch, n, bench::key(0xc0), fill);
    std::vector<std::uint8_t> b;
    if (rc) return b;
    auto f = os::File::openRead(scratch);
    if (!f) {
        rc = fail("opening " + scratch, f.error());
        return b;
    }
    b.resize(static_cast<std::size_t>(n));
    if (auto ec = os::readFullAt(*f, b.data(), b.size(), 0)) rc = fail("reading " + scratch, ec);
    (void)os::removeFile(scratch);
    return b;
}

int makeArchive(const std::string& path, std::int64_t gameBytesWanted, std::uint64_t records,
                std::uint64_t declared, std::uint64_t ends) {
    int rc = 0;
    const auto game = gameBytes(path + ".game", gameBytesWanted, rc);
    if (rc) return rc;
    const auto crc =
        static_cast<std::uint32_t>(crc32(0, game.data(), static_cast<uInt>(game.size())));
    const std::string tmp = path + ".part";
    (void)os::removeFile(tmp);
    auto f = os::File::createNew(tmp);
    if (!f) return fail("creating " + tmp, f.error());
    out o(*f);
    localHeader(o, package::gameFileName, crc, game.size(), game.size());
    o.raw(game.data(), game.size());
    char name[24];
    const auto fillerName = [&](std::uint64_t i) {
        std::snprintf(name, sizeof name, "f%07llu", static_cast<unsigned long long>(i));
        return std::string_view(name);
    };
    const std::uint64_t firstFiller = o.pos();
    const std::uint64_t fillerLocal = 30 + fillerName(1).size();
    for (std::uint64_t i = 1; i < records; ++i) {
        localHeader(o, fillerName(i), 0, 0, 0);
        if (auto ec = o.flush()) return fail("writing " + tmp, ec);
    }
    if (auto ec = o.flush(true)) return fail("writing " + tmp, ec);
    const std::uint64_t dataEnd = o.pos();
    std::uint64_t central = 0;
    {
        out c(*f);
        centralRecord(c, package::gameFileName, crc, game.size(), game.size(), 0);
        for (std::uint64_t i = 1; i < records; ++i) {
            centralRecord(c, fillerName(i), 0, 0, 0, firstFiller + (i - 1) * fillerLocal);
            if (auto ec = c.flush()) return fail("writing " + tmp, ec);
        }
        central = c.pos();
        const std::size_t copies = static_cast<std::size_t>(ends - 1);
        endRecord(c, declared, central, dataEnd, copies * 22);
        for (std::size_t i = 0; i < copies; ++i)
            endRecord(c, declared, central, dataEnd, 0);
        if (auto ec = c.flush(true)) return fail("writing " + tmp, ec);
    }
    if (auto ec = f->close()) return fail("closing " + tmp, ec);
    if (auto ec = os::renameReplace(tmp, path)) return fail("renaming " + tmp, ec);
    return 0;
}

// The biggest directory the entry rule lets through: 1,024 records whose names, extra fields
// and comments are each 65,535 bytes (about 192 MiB), the first of them the game (a signed
// game in a folder whose name fills the name), behind local headers that hold the names alone.
int makeBiggest(const std::string& path) {
    int rc = 0;
    const auto game = gameBytes(path + ".game", gameSize, rc);
    if (rc) return rc;
    const auto crc =
        static_cast<std::uint32_t>(crc32(0, game.data(), static_cast<uInt>(game.size())));
    constexpr std::size_t longest = 0xFFFF;
    constexpr std::uint64_t entries = package::maxArchiveEntries;
    const std::string gameName = std::string(longest - 1 - package::gameFileName.size(), 'd') +
                                 "/" + std::string(package::gameFileName);
    const auto fillerName = [&](std::uint64_t i) {
        std::string n(longest, 'f');
        const std::string digits = std::to_string(i);
        n.replace(0, digits.size(), digits);
        return n;
    };
    std::string extra = {'\xFE', '\xCA'}; // one field of a kind nobody reads, filling the block
    extra += static_cast<char>((longest - 4) & 0xFF);
    extra += static_cast<char>((longest - 4) >> 8);
    extra.resize(longest, 'e');
    const std::string comment(longest, 'c');

    const std::string tmp = path + ".part";
    (void)os::removeFile(tmp);
    auto f = os::File::createNew(tmp);
    if (!f) return fail("creating " + tmp, f.error());
    out o(*f);
    std::vector<std::uint64_t> offsets;
    offsets.push_back(o.pos());
    localHeader(o, gameName, crc, game.size(), game.size());
    o.raw(game.data(), game.size());
    for (std::uint64_t i = 1; i < entries; ++i) {
        offsets.push_back(o.pos());
        localHeader(o, fillerName(i), 0, 0, 0);
        if (auto ec = o.flush()) return fail("writing " + tmp, ec);
    }
    const std::uint64_t dataEnd = o.pos();
    centralRecord(o, gameName, crc, game.size(), game.size(), offsets[0], 0, extra, comment);
    for (std::uint64_t i = 1; i < entries; ++i) {
        centralRecord(o, fillerName(i), 0, 0, 0, offsets[i], 0, extra, comment);
        if (auto ec = o.flush()) return fail("writing " + tmp, ec);
    }
    endRecord(o, entries, o.pos() - dataEnd, dataEnd, 0);
    if (auto ec = o.flush(true)) return fail("writing " + tmp, ec);
    if (auto ec = f->close()) return fail("closing " + tmp, ec);
    if (auto ec = os::renameReplace(tmp, path)) return fail("renaming " + tmp, ec);
    return 0;
}

// A deflate bomb: the game's entry declares 100,000 bytes (with the CRC-32 of that many zeros)
// and inflates to 1 GiB of zeros.
int makeBomb(const std::string& path) {
    constexpr std::uint64_t declared = 100000;
    constexpr std::size_t piece = 1 << 20;
    constexpr int pieces = 1024;
    const std::vector<std::uint8_t> zeros(piece, 0);
    std::vector<std::uint8_t> packed;
    z_stream z{};
    if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return fail("deflateInit2", std::make_error_code(std::errc::not_enough_memory));
    std::vector<std::uint8_t> buf(piece);
    for (int i = 0; i < pieces; ++i) {
        z.next_in = const_cast<Bytef*>(zeros.data());
        z.avail_in = static_cast<uInt>(zeros.size());
        const int flush = i + 1 == pieces ? Z_FINISH : Z_NO_FLUSH;
        do {
            z.next_out = buf.data();
            z.avail_out = static_cast<uInt>(buf.size());
            deflate(&z, flush);
            packed.insert(packed.end(), buf.data(), buf.data() + (buf.size() - z.avail_out));
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    const auto crc =
        static_cast<std::uint32_t>(crc32(0, zeros.data(), static_cast<uInt>(declared)));

    const std::string tmp = path + ".part";
    (void)os::removeFile(tmp);
    auto f = os::File::createNew(tmp);
    if (!f) return fail("creating " + tmp, f.error());
    out o(*f);
    localHeader(o, package::gameFileName, crc, packed.size(), declared, 8);
    o.raw(packed.data(), packed.size());
    const std::uint64_t dataEnd = o.pos();
    centralRecord(o, package::gameFileName, crc, packed.size(), declared, 0, 8);
    endRecord(o, 1, o.pos() - dataEnd, dataEnd, 0);
    if (auto ec = o.flush(true)) return fail("writing " + tmp, ec);
    if (auto ec = f->close()) return fail("closing " + tmp, ec);
    if (auto ec = os::renameReplace(tmp, path)) return fail("renaming " + tmp, ec);
    return 0;
}

// The bytes this process has read so far, through any read call ("rchar" of /proc/self/io).
std::uint64_t bytesReadSoFar() {
    std::FILE* io = std::fopen("/proc/self/io", "r");
    if (!io) return 0;
    unsigned long long v = 0;
    if (std::fscanf(io, "rchar: %llu", &v) != 1) v = 0;
    std::fclose(io);
    return v;
}

// Passes reads on and counts them.
class counting final : public os::readerAt {
  public:
    explicit counting(const os::readerAt& r) : r_(r) {}
    std::expected<std::size_t, std::error_code> readAt(void* buf, std::size_t n,
                                                       std::int64_t off) const override {
        ++reads;
        bytes += n;
        return r_.readAt(buf, n, off);
    }
    mutable std::uint64_t reads = 0;
    mutable std::uint64_t bytes = 0;

  private:
    const os::readerAt& r_;
};

int importOnce(const std::string& zip, const std::string& cache) {
    const auto k = bench::key(0xc0);
    const store::pellmarUpdates u{cache, package::key(k.pub.begin(), k.pub.end())};
    const std::uint64_t read0 = bytesReadSoFar();
    const auto t0 = std::chrono::steady_clock::now();
    auto v = u.stage(zip, package::minVersion);
    const auto t1 = std::chrono::steady_clock::now();
    const std::uint64_t staged = bytesReadSoFar() - read0;
    const char* code = v                                   ? "imported"
                       : v.error() == package::errUnsigned ? "invalid"
                       : v.error() == package::errPresent  ? "old"
                                                           : "storage";
    const long peak = bench::peakKiB();

    auto f = os::File::openRead(zip);
    if (!f) return fail("opening " + zip, f.error());
    auto st = f->stat();
    if (!st) return fail("looking at " + zip, st.error());
    counting c(*f);
    (void)package::entry57(c, st->size);
    std::printf("%s %.4f %ld %llu %llu %llu\n", code,
                std::chrono::duration<double>(t1 - t0).count(), peak,
                static_cast<unsigned long long>(c.reads), static_cast<unsigned long long>(c.bytes),
                static_cast<unsigned long long>(staged));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string cmd = argc > 1 ? argv[1] : "";
    const auto num = [&](int i) { return std::strtoull(argv[i], nullptr, 10); };
    if (cmd == "records" && argc == 6 && num(3) >= 1 && num(5) >= 1 && num(5) <= 0xFFFF / 22 + 1)
        return makeArchive(argv[2], gameSize, num(3), num(4), num(5));
    if (cmd == "ordinary" && argc == 4 && num(3) >= 2048)
        return makeArchive(argv[2], static_cast<std::int64_t>(num(3)) - 200, 1, 1, 1);
    if (cmd == "biggest" && argc == 3) return makeBiggest(argv[2]);
    if (cmd == "bomb" && argc == 3) return makeBomb(argv[2]);
    if (cmd == "import" && argc == 4) return importOnce(argv[2], argv[3]);
    std::fputs("usage: archive_bench records <zip> <records> <declared> <end records>\n"
               "       archive_bench ordinary <zip> <bytes>\n"
               "       archive_bench biggest <zip>\n"
               "       archive_bench bomb <zip>\n"
               "       archive_bench import <zip> <store folder>\n",
               stderr);
    return 2;
}
