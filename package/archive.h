// ZIP packages: finding the one game file entry of an archive (entry57) and reading entries,
// through libzip over our own positional reads of the already opened package file.
#pragma once

#include "os/file.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace package {

inline constexpr std::string_view gameFileName = "Quarn-Pellmar.exe";
inline constexpr std::int64_t minArchiveSize = 22;
inline constexpr std::int64_t maxArchiveSize = std::int64_t{1} << 31;
inline constexpr std::uint64_t maxArchiveEntries = 1024;

// The reader's record of one central-directory entry.
struct zipEntry {
    std::uint64_t index = 0;
    std::string name;         // raw bytes as stored
    std::uint16_t method = 0; // 0 stored, 8 deflated
    std::uint64_t compressedSize = 0;
    std::uint64_t size = 0; // uncompressed, 64-bit (ZIP64 where the 32-bit field is all ones)
    std::uint32_t crc = 0;
    std::uint64_t localHeaderOffset = 0;
    std::uint8_t host = 0; // upper byte of "version made by"
    std::uint32_t externalAttributes = 0;
};

class entryStream;

// An open archive over a source readable by position. It never opens anything by name and
// never closes the source, which must outlive it. An archive of more than maxArchiveEntries
// entries, or whose tail holds more end records than a sound archive needs, is refused before
// its directory is read in full, so that opening costs time and memory bounded by what the
// archive holds of at most maxArchiveEntries records, whatever it declares.
class archive {
  public:
    static std::expected<archive, std::error_code> open(const os::readerAt& src, std::int64_t size);
    archive(archive&&) noexcept;
    archive& operator=(archive&&) noexcept;
    ~archive();

    std::uint64_t count() const;
    std::expected<zipEntry, std::error_code> entry(std::uint64_t index) const;
    // A stream of the entry's uncompressed bytes (stored or deflated only); its reads fail when
    // the data does not match the entry's CRC-32 or declared size.
    std::expected<entryStream, std::error_code> openEntry(const zipEntry& e) const;

  private:
    struct state;
    explicit archive(std::unique_ptr<state> s);
    std::unique_ptr<state> s_;
};

class entryStream {
  public:
    entryStream(entryStream&&) noexcept;
    entryStream& operator=(entryStream&&) noexcept;
    ~entryStream();
    // Up to n bytes; 0 at the end of the entry; an error for damaged data, and for data longer
    // or shorter than the entry's declared uncompressed size.
    std::expected<std::size_t, std::error_code> read(void* buf, std::size_t n);

  private:
    friend class archive;
    entryStream(void* f, std::uint64_t size);
    void* f_ = nullptr;
    std::uint64_t size_ = 0; // the declared uncompressed size
    std::uint64_t done_ = 0; // bytes handed out so far
};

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
