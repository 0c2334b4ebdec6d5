// The uncompressed bytes of one ZIP entry, read from the archive by position in large blocks:
// stored data as it is, deflated data through zlib's raw inflate, both checked against the
// entry's declared uncompressed size and CRC-32 (zlib's crc32) as they go.
#pragma once

#include "os/file.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <system_error>

namespace package {

// The compression methods of ZIP entries that can be read: the bytes as they are, and raw
// deflate.
inline constexpr std::uint16_t methodStored = 0;
inline constexpr std::uint16_t methodDeflated = 8;

// An entry's data in its archive: where it begins, how it is stored, and what it must yield.
struct entryData {
    std::int64_t offset = 0;             // of the first stored byte in the source
    std::uint64_t compressedSize = 0;    // stored bytes, from offset on
    std::uint16_t method = methodStored; // or methodDeflated
    std::uint64_t size = 0;              // uncompressed bytes the data must yield
    std::uint32_t crc = 0;               // their CRC-32
};

class entryStream {
  public:
    // A stream over src (which must outlive it) of the data d describes: errUnsigned for any
    // method but stored and deflated, and for a span that reaches beyond the largest offset.
    // Nothing is read yet.
    static std::expected<entryStream, std::error_code> open(const os::readerAt& src,
                                                            const entryData& d);
    entryStream(entryStream&&) noexcept;
    entryStream& operator=(entryStream&&) noexcept;
    ~entryStream();

    // Where the entry's data lies and what it must yield, as opened.
    const entryData& data() const { return d_; }

    // Up to n bytes; 0 at the end of the entry. The read that completes the declared size also
    // checks the end: no more bytes in the data (deflated: the stream ends there, and with it
    // the stored bytes), and the CRC-32. errUnsigned for data that yields more or fewer bytes
    // than declared, a CRC-32 that differs, a damaged or unfinished deflate stream, and stored
    // bytes left behind its end; a read error of the source passes on unchanged. After an
    // error every read fails.
    std::expected<std::size_t, std::error_code> read(void* buf, std::size_t n);

  private:
    struct inflater;
    entryStream(const os::readerAt& src, const entryData& d);
    std::expected<std::size_t, std::error_code> take(void* buf, std::size_t n);
    std::expected<std::size_t, std::error_code> takeStored(void* buf, std::size_t n);
    std::expected<std::size_t, std::error_code> takeDeflated(void* buf, std::size_t n);
    std::error_code finish();

    const os::readerAt* src_ = nullptr;
    entryData d_;
    std::int64_t next_ = 0;  // file offset of the next stored byte to read
    std::uint64_t left_ = 0; // stored bytes not read yet
    std::uint64_t done_ = 0; // uncompressed bytes handed out
    std::uint32_t crc_ = 0;  // CRC-32 of those
    enum class state { reading, finished, failed } state_ = state::reading;
    std::unique_ptr<inflater> z_; // deflated entries only
};

} // namespace package
