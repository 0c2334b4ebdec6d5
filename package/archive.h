// ZIP archives in the published format (PKWARE APPNOTE), ZIP64 included, read by position from
// an already opened package file: the end of central directory record in the archive's tail,
// the ZIP64 end record it may point to, the central directory walked record by record in
// bounded blocks, and the local header in front of an entry's data. An entry's bytes come
// through entryStream (package/entrystream.h). Every little-endian field of the ZIP code is
// read here, in order, through a small cursor over each record's bytes.
//
// What an archive looks like, as far as it is read here:
//
//   [local header 1][data 1] ... [local header n][data n]
//   [central directory: one record per entry, in order]
//   [ZIP64 end of central directory record][ZIP64 locator]    (ZIP64 archives only)
//   [end of central directory record][archive comment]
//   [zeros]                   (only where the writer padded its output to whole blocks)
#pragma once

#include "os/file.h"
#include "package/entrystream.h"

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>
#include <vector>

namespace package {

inline constexpr std::int64_t minArchiveSize = 22; // an end record alone
inline constexpr std::uint64_t maxArchiveEntries = 1024;

// One record of the central directory, as far as the entry rule and the reading of the entry
// need it (its extra field and comment are not kept).
struct zipEntry {
    std::uint64_t index = 0; // its place in the directory, from 0
    std::string name;        // raw bytes as stored
    std::uint16_t flags = 0; // general purpose bit flags
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    // 64-bit: where a 32-bit field has all 32 bits set, the value from the ZIP64 extra field.
    std::uint64_t compressedSize = 0;
    std::uint64_t size = 0; // uncompressed
    std::uint64_t localHeaderOffset = 0;
    std::uint8_t host = 0; // upper byte of "version made by"
    std::uint32_t externalAttributes = 0;
};

class directory;

// An open archive over a source readable by position. It never opens anything by name and
// never closes the source, which must outlive it and everything opened from it. Opening reads
// the end records only; the central directory is read when it is walked (records()).
class archive {
  public:
    // Reads the archive's tail and, for a ZIP64 archive, its ZIP64 end record, and checks what
    // they declare before anything else is read: errUnsigned for a file below minArchiveSize,
    // for a tail without an end record whose comment is followed by nothing but zeros up to the
    // end of the file, for a tail that holds more than two end record signatures (it reads more
    // than one way), for a split archive, for a central directory that does not lie in front of
    // the end records, and for more than maxArchiveEntries entries declared.
    static std::expected<archive, std::error_code> open(const os::readerAt& src, std::int64_t size);

    // The number of entries the end records declare: at most maxArchiveEntries.
    std::uint64_t count() const { return count_; }

    // A walk over the central directory's records, in order.
    directory records() const;

    // Where the entry's stored (compressed) data begins: past its local header, whose own name
    // and extra field lengths count. The local header and the data behind it must lie in front
    // of the central directory, and the header must agree with the entry's record (signature,
    // method, name length, encryption; CRC-32 and sizes unless the data is followed by a data
    // descriptor, a size of all ones standing for its ZIP64 extra field): errUnsigned
    // otherwise. One read of the header's fixed 30 bytes, none for a header out of bounds.
    std::expected<std::int64_t, std::error_code> dataOffset(const zipEntry& e) const;

    // A stream of the entry's uncompressed bytes, from a record of this archive's directory:
    // errUnsigned for an encrypted entry, for a method other than methodStored or
    // methodDeflated, and where dataOffset refuses the entry. The stream's data() tells where
    // the local header put the data.
    std::expected<entryStream, std::error_code> openEntry(const zipEntry& e) const;

  private:
    archive() = default;
    const os::readerAt* src_ = nullptr;
    std::uint64_t dirOffset_ = 0; // the central directory's place in the file
    std::uint64_t dirSize_ = 0;
    std::uint64_t count_ = 0;
};

// The central directory's records, read in blocks of bounded size; only the current record is
// kept. The walk goes through exactly the count of records that the end records declare and
// refuses the directory (err() gives errUnsigned) at a record that is not whole or lacks a
// ZIP64 value it needs, and when the records do not fill the directory's size exactly.
//
//   auto dir = zip.records();
//   while (dir.next()) use(dir.entry());
//   if (dir.err()) ...
class directory {
  public:
    // Reads the next record; false at the end of the directory, or when it does not read.
    bool next();
    // The current record, valid until the next call of next().
    const zipEntry& entry() const { return entry_; }
    // errUnsigned once a record did not read or the directory held other than it declared.
    std::error_code err() const { return err_; }

  private:
    friend class archive;
    directory(const os::readerAt& src, std::uint64_t offset, std::uint64_t size,
              std::uint64_t count);
    // Makes the n bytes at pos_ available in buf_; false when the directory or the file ends
    // first, or a read fails.
    bool want(std::size_t n);
    bool fail();

    const os::readerAt* src_;
    std::uint64_t pos_;       // of the next record in the file
    std::uint64_t end_;       // of the directory
    std::uint64_t left_;      // records still to come
    std::uint64_t index_ = 0; // of the next record
    std::vector<std::uint8_t> buf_;
    std::uint64_t bufAt_ = 0;  // file offset of buf_[0]
    std::size_t bufBytes_ = 0; // bytes of buf_ that hold file data
    bool done_ = false;
    std::error_code err_;
    zipEntry entry_;
};

} // namespace package
