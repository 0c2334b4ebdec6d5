// Signed game files: a Windows executable with a 132-byte Ed25519-signed trailer at its end.
//
//   offset size field
//        0   16 magic "QUARN-PELLMAR57!"
//       16   12 version: major, minor, patch (u32 big-endian each)
//       28    8 content length (u64 big-endian) = file size - 132
//       36   32 SHA-256 of the content (file bytes 0 .. content length - 1)
//       68   64 Ed25519 signature over trailer bytes 0..67
#pragma once

#include "os/file.h"
#include "package/crypto.h"
#include "package/version.h"

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace package {

inline constexpr std::string_view gameMagic = "QUARN-PELLMAR57!";
inline constexpr std::string_view launcherMagic = "QUARN-LOBBY-WIN!";
inline constexpr std::int64_t trailerSize = 132;
inline constexpr std::int64_t signedMessageSize = 68;
// Size bounds of a signed file, both inclusive.
inline constexpr std::int64_t minSignedSize = 1156;
inline constexpr std::int64_t maxSignedSize = std::int64_t{1} << 31;

using key = std::vector<std::uint8_t>; // 32 bytes, or empty: every check then fails

struct trailer57 {
    std::array<std::uint8_t, 16> magic{};
    version57 version;
    std::uint64_t contentLength = 0;
    digest contentDigest{};
    std::array<std::uint8_t, 64> signature{};

    // The 132 bytes in file order, and back.
    std::array<std::uint8_t, 132> bytes() const;
    static trailer57 parse(std::span<const std::uint8_t, 132> b);
};

// The built-in key text (64 hex characters and a line feed), a build setting.
std::string_view builtinKeyText();
// Trims white space and decodes hex (either letter case); anything but 32 bytes gives an empty key.
key pub57(std::string_view text);
// The built-in key, decoded.
key pub57();

struct inspected {
    digest contentDigest{};
    version57 version;
};
// The trailer check: size bounds and key length before any read, then one 132-byte read at
// size - 132, magic, signature, content length, version. Reads only by absolute position.
std::expected<inspected, std::error_code> inspect57(const os::readerAt& src, std::int64_t size,
                                                    const key& pub);

// The full file check: the file's own information (must be regular; its size is fixed here),
// inspect57, then SHA-256 over exactly size - 132 content bytes in 32 KiB positional reads. The
// reads come through os::eachBlock (os/readahead.h), which reads them a few blocks ahead of the
// hashing on a thread of its own, with the system told that the file is read front to back; that
// thread has ended when verify57 returns, whatever the outcome.
std::expected<version57, std::error_code> verify57(const os::File& f, const key& pub);

struct opened {
    os::File file;
    os::info info;
};
// The regular-file open: look without following a final link, open read-only, look at the
// open file, and require both looks to be regular and to name the same file. A refused open
// passes the operating system's error on unchanged; every other failure is errUnsigned.
std::expected<opened, std::error_code> regular57(const std::string& path);

namespace detail {
// regular57 with a step run between the look and the open, so that a test can exchange the file
// at exactly that moment.
std::expected<opened, std::error_code> regular57(const std::string& path,
                                                 const std::function<void()>& afterLook);
// verify57 with a step run before each read of the content, on the thread that reads, with the
// read's offset, so that a test can change the file at exactly that point of the check.
std::expected<version57, std::error_code>
verify57(const os::File& f, const key& pub, const std::function<void(std::int64_t)>& beforeRead);
} // namespace detail

} // namespace package
