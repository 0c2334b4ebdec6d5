// A small ZIP writer for test archives: local headers, central directory and end record written
// byte by byte, so that a test can choose every field, also ones no ordinary tool would write
// (raw names with NUL bytes or backslashes, host bytes, declared sizes, a wrong CRC-32).
// Also what an entry stream yields, read back whole.
#pragma once

#include "package/entrystream.h"
#include "tests/support/fixtures.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace fixtures {

struct zipItem {
    std::string name; // raw bytes, exactly as stored
    bytes data;       // the entry's uncompressed bytes
    // Stored, or deflated (compressed here with zlib); any other method number is written as it
    // is, with the data left as given.
    std::uint16_t method = package::methodStored;
    std::uint8_t host = 3;                     // upper byte of "version made by"
    std::uint32_t attributes = 0100644u << 16; // external attributes
    std::optional<std::uint64_t> declaredSize; // uncompressed size written instead of the real
    std::optional<std::uint32_t> crc;          // CRC-32 written instead of the real one
    std::optional<std::uint64_t> localOffset;  // local header offset written instead
    std::uint16_t flags = 0;                   // general purpose flags
    std::optional<std::uint16_t> localFlags;   // flags of the local header instead of flags
    std::string extra;  // extra fields (raw), in both headers behind any ZIP64 field
    bool zip64 = false; // sizes and local header offset only in ZIP64 extra fields
};

// Every field has a default, so that a test names only what it changes.
struct zipOptions {
    bool zip64End = false;    // a ZIP64 end record and locator in front of the end record
    std::string comment = {}; // archive comment
    std::uint64_t prefix = 0; // bytes of zeros in front of the first local header
    // Copies of the end record (naming the same directory) inside the comment, behind it.
    std::size_t endCopies = 0;
    // The entry count written in the end records instead of the real one (16 bits of it in
    // the plain end record).
    std::optional<std::uint64_t> declaredCount = {};
    std::string trailing = {}; // bytes behind the end record, its comment and the copies
    // Zeros behind everything, up to a whole number of blocks of this many bytes, as tools that
    // write to a pipe or a tape pad their output (bsdtar writing to standard output: 10,240).
    std::size_t padTo = 0;
};

struct zipFile {
    bytes data;
    std::vector<std::uint64_t> localHeaders; // file offset of each item's local header
    std::vector<std::uint64_t> dataOffsets;  // file offset of each item's (compressed) data
    std::uint64_t directory = 0;             // file offset of the central directory
    std::uint64_t endRecord = 0;             // file offset of the end record
};

zipFile makeZip(const std::vector<zipItem>& items, const zipOptions& options = {});

// A regular file entry of n bytes of content(n, seed), stored.
zipItem fileItem(std::string name, std::size_t n, std::uint32_t seed);
// A folder entry: no data, UNIX directory attributes.
zipItem folderItem(std::string name);

// An item that holds a signed game file of the given version, stored or deflated.
zipItem gameItem(std::string name, package::version57 v, std::uint16_t method = 0,
                 std::size_t contentSize = 2048);

// Raw deflate (no zlib header) of data; finish: with the stream's last block, else flushed to
// a byte boundary but unfinished.
bytes deflateRaw(const bytes& data, bool finish = true);

// CRC-32 (the ZIP one) of data.
std::uint32_t crc32Of(const bytes& data);

// Everything an entry stream yields, read in pieces of n bytes, or the first read error.
std::expected<bytes, std::error_code> readEntry(package::entryStream& s, std::size_t n);

} // namespace fixtures
