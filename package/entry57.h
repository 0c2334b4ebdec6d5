// The package archive's rule: the one game file entry of a ZIP package (entry57).
#pragma once

#include "os/file.h"
#include "package/archive.h"

#include <cstdint>
#include <expected>
#include <string_view>
#include <system_error>

namespace package {

// The game's file name: of its entry in a package, and of the game file on disk.
inline constexpr std::string_view gameFileName = "Quarn-Pellmar.exe";
inline constexpr std::int64_t maxArchiveSize = std::int64_t{1} << 31;

// Whether an entry is regular by its host's attribute rules (UNIX/OS X file type bits; FAT,
// NTFS and VFAT directory bit; any other host: always regular).
bool entryRegular(std::uint8_t host, std::uint32_t externalAttributes);

struct gameEntry {
    archive zip;
    zipEntry entry;
};
// The archive's one acceptable game file entry, or errUnsigned: size bounds before any read,
// at most 1024 entries, exactly one entry whose last segment equals "Quarn-Pellmar.exe" under
// simple case folding, at most one folder level with a proper folder name, no backslash, colon
// or NUL in the name, a regular entry, an uncompressed size within the signed-file bounds.
std::expected<gameEntry, std::error_code> entry57(const os::readerAt& f, std::int64_t size);

} // namespace package
