// The central directory as stored, and the end records and local headers around it.
#include "package/zipdir.h"

#include "package/errors.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

namespace package {

namespace {

std::uint16_t le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint64_t le64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(le32(p)) | static_cast<std::uint64_t>(le32(p + 4)) << 32;
}

constexpr std::uint32_t centralMagic = 0x02014b50;   // "PK\1\2"
constexpr std::uint32_t endMagic = 0x06054b50;       // "PK\5\6"
constexpr std::uint32_t end64Magic = 0x06064b50;     // "PK\6\6"
constexpr std::uint32_t locator64Magic = 0x07064b50; // "PK\6\7"
constexpr std::size_t centralSize = 46;
constexpr std::size_t endSize = 22;
constexpr std::size_t locator64Size = 20;
constexpr std::size_t end64Size = 56;
constexpr std::size_t localSize = 30;
// The tail that can hold the end record: the record, the longest comment, and room for the
// ZIP64 locator in front of it. libzip searches the same window.
constexpr std::size_t tailSize = 0xFFFF + endSize + locator64Size;
constexpr std::uint32_t all32 = 0xFFFFFFFF;
constexpr std::uint32_t localMagic = 0x04034b50; // "PK\3\4"
constexpr std::uint16_t zip64ExtraId = 0x0001;
constexpr std::uint16_t aesExtraId = 0x9901;
constexpr std::uint16_t aesMethod = 99;
// At most this many end records in the tail. A sound archive has one; a second one can turn up
// by chance (in the archive comment, or in the data of the last entry) and is tolerated. libzip
// reads a whole central directory for every end record it finds and, from the second one on,
// every local header of every directory it has read, so each further end record multiplies its
// work.
constexpr std::size_t maxEndRecords = 2;

// Positional reads through a window of the file, for walking many small records.
class cachedReader {
  public:
    explicit cachedReader(const os::readerAt& src) : src_(src) {}

    // Exactly n bytes at off, or false; nothing at or beyond limit is read ahead.
    bool get(std::uint64_t off, void* out, std::size_t n, std::uint64_t limit) {
        if (off > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - n)
            return false;
        if (n > window) return !os::readFullAt(src_, out, n, static_cast<std::int64_t>(off));
        if (off < start_ || off + n > start_ + buf_.size()) {
            const std::size_t ahead = static_cast<std::size_t>(
                std::clamp<std::uint64_t>(limit > off ? limit - off : 0, n, window));
            buf_.resize(ahead);
            auto got = src_.readAt(buf_.data(), ahead, static_cast<std::int64_t>(off));
            if (!got) {
                buf_.clear();
                return false;
            }
            buf_.resize(*got);
            start_ = off;
            if (n > buf_.size()) return false;
        }
        std::memcpy(out, buf_.data() + (off - start_), n);
        return true;
    }

  private:
    static constexpr std::size_t window = 64 * 1024;
    const os::readerAt& src_;
    std::vector<std::uint8_t> buf_;
    std::uint64_t start_ = 0;
};

// One end record in the archive's tail, as libzip meets it.
struct endRecord {
    std::uint64_t pos = 0;              // of its signature in the file
    std::optional<std::uint64_t> end64; // where its ZIP64 end record lies, if it has a locator
    std::uint64_t declared = 0;         // the larger of its two entry counts
    std::optional<location> dir;        // the directory it names, if that lies in front of it
};

// Where in the tail the end record signature occurs, from the front, in the window that libzip
// searches (behind room for a ZIP64 locator when the tail is a whole window).
std::vector<std::size_t> endSignatures(const std::vector<std::uint8_t>& tail) {
    std::vector<std::size_t> at;
    const std::size_t n = tail.size();
    for (std::size_t i = n >= tailSize ? locator64Size : 0; i + endSize <= n; ++i)
        if (le32(tail.data() + i) == endMagic) at.push_back(i);
    return at;
}

// The end records at the signatures found in the tail, which starts at base. A ZIP64 end record
// that cannot be read leaves its record without a count and without a directory; libzip then
// passes it over as well.
std::vector<endRecord> endRecords(const os::readerAt& src, std::int64_t fileSize,
                                  const std::vector<std::uint8_t>& tail, std::int64_t base,
                                  const std::vector<std::size_t>& signatures) {
    std::vector<endRecord> found;
    for (std::size_t i : signatures) {
        const std::uint8_t* e = tail.data() + i;
        endRecord r;
        r.pos = static_cast<std::uint64_t>(base) + i;
        location at;
        if (i >= locator64Size && le32(e - locator64Size) == locator64Magic) {
            const std::uint64_t end64Pos = le64(e - locator64Size + 8);
            r.end64 = end64Pos;
            std::array<std::uint8_t, end64Size> z{};
            if (end64Pos > static_cast<std::uint64_t>(fileSize) ||
                static_cast<std::uint64_t>(fileSize) - end64Pos < end64Size ||
                os::readFullAt(src, z.data(), z.size(), static_cast<std::int64_t>(end64Pos)) ||
                le32(z.data()) != end64Magic) {
                found.push_back(r);
                continue;
            }
            r.declared = std::max(le64(z.data() + 24), le64(z.data() + 32));
            at = {le64(z.data() + 48), le64(z.data() + 40)};
        } else {
            r.declared = std::max(le16(e + 8), le16(e + 10));
            at = {le32(e + 16), le32(e + 12)};
        }
        if (at.offset <= r.pos && at.size <= r.pos - at.offset) r.dir = at;
        found.push_back(r);
    }
    return found;
}

// The data of the first extra field with this id, if the extra block holds one whole.
std::optional<std::string_view> extraField(std::string_view extra, std::uint16_t id) {
    for (std::size_t at = 0; at + 4 <= extra.size();) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(extra.data() + at);
        const std::size_t len = le16(p + 2);
        if (at + 4 + len > extra.size()) break;
        if (le16(p) == id) return extra.substr(at + 4, len);
        at += 4 + len;
    }
    return std::nullopt;
}

// The value of a field that the ZIP64 extra field overrides when its 32-bit form is all ones.
// The extra field holds, in this order and only where needed: uncompressed size, compressed
// size, local header offset.
class zip64Values {
  public:
    explicit zip64Values(std::string_view extra) : data_(extraField(extra, zip64ExtraId)) {}
    // The next 64-bit value if the 32-bit field is all ones, else the 32-bit field.
    std::optional<std::uint64_t> take(std::uint32_t field) {
        if (field != all32) return field;
        if (!data_ || used_ + 8 > data_->size()) return std::nullopt;
        const auto v = le64(reinterpret_cast<const std::uint8_t*>(data_->data() + used_));
        used_ += 8;
        return v;
    }

  private:
    std::optional<std::string_view> data_;
    std::size_t used_ = 0;
};

// The compression method as libzip reports it (see zipEntry::dataMethod).
std::uint16_t libzipMethod(std::uint16_t method, std::string_view extra) {
    if (method != aesMethod) return method;
    auto aes = extraField(extra, aesExtraId);
    if (!aes || aes->size() < 7) return method;
    return le16(reinterpret_cast<const std::uint8_t*>(aes->data() + 5));
}

// Walks the records of one central directory, handing each record's position and fixed
// header to visit (which returns false to stop). The result is the number of records, or
// nothing when they are not whole records that fill exactly the stated size. More than
// maxArchiveEntries records are not walked: the count then stops at maxArchiveEntries + 1.
template <class Visit>
std::optional<std::uint64_t> walk(cachedReader& in, location at, Visit&& visit) {
    std::uint64_t count = 0;
    std::uint64_t pos = at.offset;
    const std::uint64_t end = at.offset + at.size;
    std::array<std::uint8_t, centralSize> h{};
    while (pos < end) {
        if (count == maxArchiveEntries) return count + 1;
        if (end - pos < centralSize || !in.get(pos, h.data(), h.size(), end) ||
            le32(h.data()) != centralMagic)
            return std::nullopt;
        const std::uint64_t length = centralSize + std::uint64_t{le16(h.data() + 28)} +
                                     le16(h.data() + 30) + le16(h.data() + 32);
        if (end - pos < length) return std::nullopt;
        if (!visit(pos, h)) return std::nullopt;
        ++count;
        pos += length;
    }
    return count;
}

// The full record at pos, whose fixed header is h.
std::optional<zipEntry> readRecord(cachedReader& in, std::uint64_t pos, std::uint64_t end,
                                   const std::array<std::uint8_t, centralSize>& h) {
    const std::size_t nameLen = le16(h.data() + 28), extraLen = le16(h.data() + 30);
    std::string var(nameLen + extraLen, '\0');
    if (!var.empty() && !in.get(pos + centralSize, var.data(), var.size(), end))
        return std::nullopt;
    zipEntry r;
    r.name = var.substr(0, nameLen);
    r.host = h[5];
    r.method = le16(h.data() + 10);
    r.crc = le32(h.data() + 16);
    r.externalAttributes = le32(h.data() + 38);
    const std::string_view extra = std::string_view(var).substr(nameLen);
    r.dataMethod = libzipMethod(r.method, extra);
    zip64Values z64(extra);
    auto size = z64.take(le32(h.data() + 24));
    auto compressed = z64.take(le32(h.data() + 20));
    auto offset = z64.take(le32(h.data() + 42));
    if (!size || !compressed || !offset) return std::nullopt;
    r.size = *size;
    r.compressedSize = *compressed;
    r.localHeaderOffset = *offset;
    return r;
}

// Whether clearing the hidden flag bits would change what libzip reads of the end records: the
// signatures it finds in the tail, or a byte of an end record, locator or ZIP64 end record.
bool hidingMovesEndRecords(const std::vector<std::uint8_t>& tail, std::int64_t base,
                           const std::vector<std::size_t>& signatures,
                           const std::vector<endRecord>& ends,
                           const std::vector<std::int64_t>& hidden) {
    const auto touches = [&](std::uint64_t from, std::uint64_t length) {
        auto it = std::lower_bound(hidden.begin(), hidden.end(), static_cast<std::int64_t>(from));
        return it != hidden.end() && static_cast<std::uint64_t>(*it) < from + length;
    };
    for (const endRecord& e : ends) {
        if (touches(e.pos, endSize)) return true;
        if (e.end64 &&
            (touches(e.pos - locator64Size, locator64Size) || touches(*e.end64, end64Size)))
            return true;
    }
    std::vector<std::uint8_t> masked = tail;
    bool changed = false;
    for (auto it = std::lower_bound(hidden.begin(), hidden.end(), base); it != hidden.end(); ++it) {
        const auto i = static_cast<std::size_t>(*it - base);
        if (i >= masked.size()) break;
        masked[i] &= static_cast<std::uint8_t>(~utf8FlagHighByte);
        changed = true;
    }
    return changed && endSignatures(masked) != signatures;
}

} // namespace

std::optional<screened> screen(const os::readerAt& src, std::int64_t size) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::int64_t>(size, static_cast<std::int64_t>(tailSize)));
    const std::int64_t base = size - static_cast<std::int64_t>(n);
    std::vector<std::uint8_t> tail(n);
    if (n < endSize || os::readFullAt(src, tail.data(), n, base)) return std::nullopt;

    const std::vector<std::size_t> signatures = endSignatures(tail);
    if (signatures.size() > maxEndRecords) return std::nullopt;
    const std::vector<endRecord> ends = endRecords(src, size, tail, base, signatures);
    for (const endRecord& e : ends)
        if ((e.dir || e.end64) && e.declared > maxArchiveEntries) return std::nullopt;
    const bool localHeadersRead = ends.size() > 1;

    screened out;
    cachedReader in(src);
    std::vector<std::uint64_t> locals;
    for (const endRecord& e : ends) {
        if (!e.dir) continue;
        const location at = *e.dir;
        if (std::any_of(out.candidates.begin(), out.candidates.end(), [&](const candidate& c) {
                return c.at.offset == at.offset && c.at.size == at.size;
            }))
            continue;
        std::vector<std::int64_t> flags;
        std::vector<std::uint64_t> headers;
        auto count = walk(in, at, [&](std::uint64_t pos, const auto& h) {
            if (h[9] & utf8FlagHighByte) flags.push_back(static_cast<std::int64_t>(pos + 9));
            if (localHeadersRead) {
                // A record whose fields do not read is counted all the same; the directory is
                // then no reading that can agree with libzip's (see archive::open).
                if (auto r = readRecord(in, pos, at.offset + at.size, h))
                    headers.push_back(r->localHeaderOffset);
            }
            return true;
        });
        if (count && *count > maxArchiveEntries) return std::nullopt;
        if (!count) continue; // libzip stops at the first record that is not whole, as well
        out.candidates.push_back({at, *count});
        out.hidden.insert(out.hidden.end(), flags.begin(), flags.end());
        locals.insert(locals.end(), headers.begin(), headers.end());
    }

    std::sort(locals.begin(), locals.end());
    locals.erase(std::unique(locals.begin(), locals.end()), locals.end());
    for (std::uint64_t off : locals) {
        std::array<std::uint8_t, 8> h{};
        if (off > static_cast<std::uint64_t>(size) - h.size() ||
            os::readFullAt(src, h.data(), h.size(), static_cast<std::int64_t>(off)))
            continue;
        if (le32(h.data()) == localMagic && (h[7] & utf8FlagHighByte))
            out.hidden.push_back(static_cast<std::int64_t>(off + 7));
    }
    auto& hidden = out.hidden;
    std::sort(hidden.begin(), hidden.end());
    hidden.erase(std::unique(hidden.begin(), hidden.end()), hidden.end());
    if (hidingMovesEndRecords(tail, base, signatures, ends, hidden)) return std::nullopt;
    return out;
}

std::vector<std::vector<zipEntry>> readDirectories(const os::readerAt& src,
                                                   std::span<const candidate> candidates,
                                                   std::uint64_t count) {
    std::vector<std::vector<zipEntry>> readings;
    cachedReader in(src);
    for (const candidate& c : candidates) {
        if (c.count != count) continue;
        std::vector<zipEntry> entries;
        entries.reserve(static_cast<std::size_t>(c.count));
        auto whole = walk(in, c.at, [&](std::uint64_t pos, const auto& h) {
            auto r = readRecord(in, pos, c.at.offset + c.at.size, h);
            if (!r) return false;
            r->index = entries.size();
            entries.push_back(std::move(*r));
            return true;
        });
        if (whole) readings.push_back(std::move(entries));
    }
    return readings;
}

std::expected<std::int64_t, std::error_code> dataOffset(const os::readerAt& src,
                                                        std::uint64_t localHeaderOffset) {
    if (localHeaderOffset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() -
                                                       localSize - 2 * 0xFFFF))
        return std::unexpected(errUnsigned);
    std::array<std::uint8_t, localSize> h{};
    const auto at = static_cast<std::int64_t>(localHeaderOffset);
    if (os::readFullAt(src, h.data(), h.size(), at) || le32(h.data()) != localMagic)
        return std::unexpected(errUnsigned);
    return at + static_cast<std::int64_t>(localSize) + le16(h.data() + 26) + le16(h.data() + 28);
}

} // namespace package
