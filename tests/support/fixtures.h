// Test fixtures made at test time: temporary folders, deterministic content, signed game files.
#pragma once

#include "os/file.h"
#include "package/signed.h"
#include "tools/sign/signer.h"

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fixtures {

using bytes = std::vector<std::uint8_t>;

// One key pair for the whole test process (random, made at first use), and a second, foreign
// one for "signed with another key" cases.
const sign::keypair& testKey();
const sign::keypair& otherKey();
package::key testPub(); // testKey().pub as a package::key

// n bytes of deterministic pseudo-random content.
bytes content(std::size_t n, std::uint32_t seed = 1);

// content + trailer, signed with k (testKey() by default).
bytes signedGame(std::span<const std::uint8_t> content, package::version57 v,
                 const sign::keypair& k = testKey(), std::string_view magic = package::gameMagic);
// Writes a signed game file of contentSize bytes of content to path; returns path.
std::string writeGame(const std::string& path, package::version57 v, std::size_t contentSize = 2048,
                      const sign::keypair& k = testKey());

// Writes a signed game file of `size` bytes in all whose content is zeros, left as a hole where
// the file system can, so that even the largest signed size costs little room; returns path.
std::string writeSparseGame(const std::string& path, std::int64_t size, package::version57 v);
void writeFile(const std::string& path, std::span<const std::uint8_t> data);
void writeFile(const std::string& path, std::string_view data);
bytes readFile(const std::string& path);

// Passes every read on to the real source and counts them, the bytes they asked for and got, to
// show what is read at all, and notes the lowest offset and highest end asked for (to show what is
// not).
class countingReader final : public os::readerAt {
  public:
    explicit countingReader(const os::readerAt& r) : r_(r) {}
    std::expected<std::size_t, std::error_code> readAt(void* buf, std::size_t n,
                                                       std::int64_t off) const override {
        ++reads;
        bytesAsked += n;
        if (off < lowest) lowest = off;
        if (off + static_cast<std::int64_t>(n) > highest)
            highest = off + static_cast<std::int64_t>(n);
        auto got = r_.readAt(buf, n, off);
        if (got) bytesGot += *got;
        return got;
    }
    mutable int reads = 0;
    mutable std::uint64_t bytesAsked = 0;
    mutable std::uint64_t bytesGot = 0;
    mutable std::int64_t lowest = std::numeric_limits<std::int64_t>::max();
    mutable std::int64_t highest = 0; // the end of the highest read asked for

  private:
    const os::readerAt& r_;
};

// A fresh folder under the system's temporary folder, removed with everything in it.
class tempDir {
  public:
    tempDir();
    ~tempDir();
    tempDir(const tempDir&) = delete;
    tempDir& operator=(const tempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(std::string_view name) const; // os::join(path(), name)

  private:
    std::string path_;
};

} // namespace fixtures
