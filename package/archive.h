// ZIP archives: listing and reading entries, through libzip over our own positional reads of
// the already opened package file.
#pragma once

#include "os/file.h"
#include "package/zipdir.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <system_error>

namespace package {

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
    // Where the entry's stored (compressed) data begins in the source: past its local header,
    // whose own name and extra field lengths count. One read of the header's fixed part;
    // errUnsigned when it cannot be read or is no local header.
    std::expected<std::int64_t, std::error_code> dataOffset(const zipEntry& e) const;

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

} // namespace package
