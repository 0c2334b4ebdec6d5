// The central directory of a ZIP archive as stored, read by our own positional reads of the
// package file: the end records in the archive's tail, the checks that bound what opening an
// archive costs, the walk over a directory's records, and the local header in front of an
// entry's data. Every little-endian field of the ZIP code is read here; libzip is not used.
#pragma once

#include "os/file.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace package {

inline constexpr std::int64_t minArchiveSize = 22; // an end record alone
inline constexpr std::uint64_t maxArchiveEntries = 1024;
// Bit 11 of the general purpose flags (name and comment are UTF-8), in the flags' upper byte.
inline constexpr std::uint8_t utf8FlagHighByte = 0x08;

// The reader's record of one central-directory entry.
struct zipEntry {
    std::uint64_t index = 0;
    std::string name;         // raw bytes as stored
    std::uint16_t method = 0; // 0 stored, 8 deflated
    // The method as libzip reports it: a WinZip AES entry stores method 99 and keeps its real
    // method in its AES extra field (vendor version, "AE", key strength, method); libzip reports
    // that one. Without a readable AES field the stored method stands (libzip then refuses the
    // archive itself). Any other entry: method.
    std::uint16_t dataMethod = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t size = 0; // uncompressed, 64-bit (ZIP64 where the 32-bit field is all ones)
    std::uint32_t crc = 0;
    std::uint64_t localHeaderOffset = 0;
    std::uint8_t host = 0; // upper byte of "version made by"
    std::uint32_t externalAttributes = 0;
};

// Where a central directory lies in the file.
struct location {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// A central directory that an end record names and that consists of whole records.
struct candidate {
    location at;
    std::uint64_t count = 0;
};

// What is learnt of an archive before libzip is let at it: the candidate directories, and the
// positions of the UTF-8 flags to hide from libzip (sorted).
struct screened {
    std::vector<candidate> candidates;
    std::vector<std::int64_t> hidden;
};

// The checks that bound what opening costs, made before libzip reads anything: libzip reads
// every directory that an end record in the tail names, record by record, and keeps a record
// of every entry that it declares or holds; from the second end record on it also reads every
// local header. So the archive is refused (nothing) when its tail holds more than two end
// records, when an end record that names a directory in front of it (or any ZIP64 end record)
// declares more than maxArchiveEntries entries, or when such a directory holds more. Only the
// tail and at most maxArchiveEntries + 1 records of each directory are read.
//
// The UTF-8 flags to hide: of every record of a candidate directory, and, when libzip is going
// to read local headers, of every local header that these records name. Should clearing them
// change what libzip reads of the end records, the archive is refused as well.
std::optional<screened> screen(const os::readerAt& src, std::int64_t size);

// The readings of those candidate directories that hold count records, in the candidates'
// order: each a directory's entries in its order, with their index, where every record of it
// reads whole.
std::vector<std::vector<zipEntry>> readDirectories(const os::readerAt& src,
                                                   std::span<const candidate> candidates,
                                                   std::uint64_t count);

// Where an entry's stored data begins: past its local header at localHeaderOffset, whose own
// name and extra field lengths count. One read of the header's 30 fixed bytes; errUnsigned when
// they cannot be read or are no local header.
std::expected<std::int64_t, std::error_code> dataOffset(const os::readerAt& src,
                                                        std::uint64_t localHeaderOffset);

} // namespace package
