// Test fixtures: temporary folders, deterministic content and signed game files.
#include "tests/support/fixtures.h"

#include "os/file.h"
#include "os/path.h"
#include "os/system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fixtures {

namespace {

// Makes the inputs that tests need at run time: random key pairs, repeatable bytes, signed game
// files and temporary folders. A game file is built from content, followed by a trailer made over
// it, and written as a new file. Failures are reported to gtest; where no usable key or folder can
// be returned, the process aborts, because ADD_FAILURE alone would let the test carry on.
sign::keypair freshKey() {
    auto k = sign::generate();
    if (!k) {
        ADD_FAILURE() << "generating a test key: " << k.error().message();
        std::abort();
    }
    return *k;
}

// Going through u8string makes the path read the bytes as UTF-8; a plain string would be read in
// the system's code page on Windows.
std::filesystem::path fsPath(const std::string& s) {
    return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

std::string utf8(const std::filesystem::path& p) {
    auto u = p.u8string();
    return std::string(u.begin(), u.end());
}

} // namespace

const sign::keypair& testKey() {
    static const sign::keypair k = freshKey();
    return k;
}

const sign::keypair& otherKey() {
    static const sign::keypair k = freshKey();
    return k;
}

package::key testPub() {
    // Both calls return the same static object, so begin and end belong to one range.
    return package::key(testKey().pub.begin(), testKey().pub.end());
}

bytes content(std::size_t n, std::uint32_t seed) {
    // xorshift32: cheap, deterministic, and no run of equal bytes to hide an off-by-one.
    bytes b(n);
    // Zero has to be replaced, because shifts and xors of zero give zero for good.
    std::uint32_t x = seed ? seed : 0x9e3779b9u;
    for (auto& c : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Takes the top byte of the state. With seed 1 the state becomes 0x00042021, then
        // 0x04080601, giving the bytes 0x00 and 0x04.
        c = static_cast<std::uint8_t>(x >> 24);
    }
    return b;
}

bytes signedGame(std::span<const std::uint8_t> body, package::version57 v, const sign::keypair& k,
                 std::string_view magic) {
    bytes out(body.begin(), body.end());
    // Size and hash cover the body alone, so the trailer can be made before it is appended.
    auto t = sign::makeTrailer(k, magic, v, body.size(), package::sha256Of(body));
    out.insert(out.end(), t.begin(), t.end());
    return out;
}

std::string writeGame(const std::string& path, package::version57 v, std::size_t contentSize,
                      const sign::keypair& k) {
    writeFile(path, signedGame(content(contentSize), v, k));
    return path;
}

std::string writeSparseGame(const std::string& path, std::int64_t size, package::version57 v) {
    const std::int64_t n = size - package::trailerSize;
    package::sha256 h;
    const std::vector<std::uint8_t> zeros(1 << 20);
    for (std::int64_t left = n; left > 0;) {
        auto step = static_cast<std::size_t>(std::min<std::int64_t>(left, zeros.size()));
        h.update(zeros.data(), step);
        left -= static_cast<std::int64_t>(step);
    }
    auto t = sign::makeTrailer(testKey(), package::gameMagic, v, static_cast<std::uint64_t>(n),
                               h.finish());
    writeFile(path, std::string_view{});
    const auto p = std::filesystem::path(std::u8string(path.begin(), path.end()));
    std::filesystem::resize_file(p, static_cast<std::uintmax_t>(n));
    std::ofstream out(p, std::ios::binary | std::ios::app);
    out.write(reinterpret_cast<const char*>(t.data()), static_cast<std::streamsize>(t.size()));
    out.close();
    if (!out) ADD_FAILURE() << "writing the trailer of " << path;
    return path;
}

void writeFile(const std::string& path, std::span<const std::uint8_t> data) {
    // Clears the way for createNew, so a test can overwrite an earlier fixture.
    if (os::exists(path)) {
        if (auto ec = os::removeFile(path))
            ADD_FAILURE() << "removing " << path << ": " << ec.message();
    }
    auto f = os::File::createNew(path);
    if (!f) {
        ADD_FAILURE() << "creating " << path << ": " << f.error().message();
        return;
    }
    if (auto ec = f->write(data.data(), data.size()))
        ADD_FAILURE() << "writing " << path << ": " << ec.message();
    if (auto ec = f->close()) ADD_FAILURE() << "closing " << path << ": " << ec.message();
}

void writeFile(const std::string& path, std::string_view data) {
    writeFile(path, std::span<const std::uint8_t>(
                        reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

bytes readFile(const std::string& path) {
    auto f = os::File::openRead(path);
    if (!f) {
        ADD_FAILURE() << "opening " << path << ": " << f.error().message();
        return {};
    }
    auto st = f->stat();
    if (!st) {
        ADD_FAILURE() << "looking at " << path << ": " << st.error().message();
        return {};
    }
    bytes b(static_cast<std::size_t>(st->size));
    if (auto ec = os::readFullAt(*f, b.data(), b.size(), 0)) {
        ADD_FAILURE() << "reading " << path << ": " << ec.message();
        return {};
    }
    return b;
}

tempDir::tempDir() {
    std::error_code ec;
    auto base = utf8(std::filesystem::temp_directory_path(ec));
    if (ec) {
        ADD_FAILURE() << "no temporary folder: " << ec.message();
        std::abort();
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Eight random bytes become sixteen hex digits, high half first: 0xa7 gives "a7".
        std::uint8_t r[8];
        if (auto e = os::secureRandom(r, sizeof r)) {
            ADD_FAILURE() << "random name for a temporary folder: " << e.message();
            std::abort();
        }
        std::string name = "quarn-test-";
        for (auto b : r) {
            name += "0123456789abcdef"[b >> 4];
            name += "0123456789abcdef"[b & 15];
        }
        auto p = os::join(base, name);
        auto e = os::makeDir(p, 0700);
        if (!e) {
            path_ = p;
            return;
        }
        // A name already taken leads to another try with new random bytes; other errors would not
        // go away by repeating.
        if (!os::isExists(e)) {
            ADD_FAILURE() << "creating " << p << ": " << e.message();
            std::abort();
        }
    }
    ADD_FAILURE() << "no free name for a temporary folder in " << base;
    std::abort();
}

tempDir::~tempDir() {
    std::error_code ec;
    // The error is dropped, so a leftover file does not make the destructor throw.
    std::filesystem::remove_all(fsPath(path_), ec);
}

std::string tempDir::operator/(std::string_view name) const {
    return os::join(path_, name);
}

} // namespace fixtures
