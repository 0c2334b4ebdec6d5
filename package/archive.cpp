// ZIP packages through libzip, over our own positional reads of the package file.
//
// libzip lists the central directory, checks its structure, and inflates and CRC-checks entry
// data. Two things of a directory record it does not hand out as stored: the name's raw bytes
// (it turns every NUL byte of a name into a blank, and a Unicode path extra field replaces the
// name altogether) and the position of the entry's local header. We therefore also walk the
// central directory records ourselves, find the one reading of the directory that agrees with
// libzip's listing field by field, and take the raw name and the local header offset from it.
#include "package/archive.h"

#include "os/system.h"

#include "package/errors.h"
#include "package/signed.h"

// zip.h declares the function zip_stat beside the struct of that name.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
#include <zip.h>
#pragma GCC diagnostic pop

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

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
// The tail that can hold the end record: the record, the longest comment, and room for the
// ZIP64 locator in front of it. libzip searches the same window.
constexpr std::size_t tailSize = 0xFFFF + endSize + locator64Size;
constexpr std::uint32_t all32 = 0xFFFFFFFF;
// Bit 11 of the general purpose flags: name and comment are UTF-8.
constexpr std::uint8_t utf8FlagHighByte = 0x08;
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

// One central directory record as stored.
struct record {
    std::string name;                 // raw bytes
    std::uint16_t method = 0;         // as stored
    std::uint16_t reportedMethod = 0; // as libzip reports it (see libzipMethod)
    std::uint32_t crc = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t size = 0;
    std::uint64_t localHeaderOffset = 0;
    std::uint8_t host = 0;
    std::uint32_t attributes = 0;
};

struct location {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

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

// The compression method as libzip reports it. A WinZip AES entry stores method 99 and keeps
// its real method in its AES extra field (vendor version, "AE", key strength, method); libzip
// reports that one. Without a readable AES field the stored method stands (libzip then refuses
// the archive itself).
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
std::optional<record> readRecord(cachedReader& in, std::uint64_t pos, std::uint64_t end,
                                 const std::array<std::uint8_t, centralSize>& h) {
    const std::size_t nameLen = le16(h.data() + 28), extraLen = le16(h.data() + 30);
    std::string var(nameLen + extraLen, '\0');
    if (!var.empty() && !in.get(pos + centralSize, var.data(), var.size(), end))
        return std::nullopt;
    record r;
    r.name = var.substr(0, nameLen);
    r.host = h[5];
    r.method = le16(h.data() + 10);
    r.crc = le32(h.data() + 16);
    r.attributes = le32(h.data() + 38);
    const std::string_view extra = std::string_view(var).substr(nameLen);
    r.reportedMethod = libzipMethod(r.method, extra);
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

// The checks that bound what opening costs, made before libzip reads anything: libzip reads
// every directory that an end record in the tail names, record by record, and keeps a record
// of every entry that it declares or holds; from the second end record on it also reads every
// local header. So the archive is refused when its tail holds more than maxEndRecords end
// records, when an end record that names a directory in front of it (or any ZIP64 end record)
// declares more than maxArchiveEntries entries, or when such a directory holds more. Only the
// tail and at most maxArchiveEntries + 1 records of each directory are read.
//
// The UTF-8 flags to hide: of every record of a candidate directory, and, when libzip is going
// to read local headers, of every local header that these records name.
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

// The byte source that libzip reads the archive from: positional reads of the package file,
// never an open by name. While the archive is being opened, the UTF-8 flag of every central
// directory record, and of every local header that libzip is going to compare with its record,
// is hidden from libzip, which would otherwise refuse the whole archive for one flagged name
// that is not valid UTF-8; names are judged by our own rules, as raw bytes.
struct source {
    const os::readerAt* src = nullptr;
    std::int64_t size = 0;
    std::int64_t pos = 0;
    zip_error_t error{};
    std::vector<std::int64_t> hidden; // sorted positions of flag bytes to clear
    bool hiding = false;

    source(const os::readerAt& s, std::int64_t n) : src(&s), size(n) { zip_error_init(&error); }
    ~source() { zip_error_fini(&error); }
    source(const source&) = delete;
    source& operator=(const source&) = delete;

    zip_int64_t read(void* data, zip_uint64_t len) {
        const std::int64_t left = size - pos;
        if (left <= 0 || len == 0) return 0;
        const std::size_t want =
            static_cast<std::size_t>(std::min<zip_uint64_t>(len, static_cast<zip_uint64_t>(left)));
        auto* out = static_cast<std::uint8_t*>(data);
        std::size_t got = 0;
        while (got < want) {
            auto n = src->readAt(out + got, want - got, pos + static_cast<std::int64_t>(got));
            if (!n) {
                zip_error_set(&error, ZIP_ER_READ, n.error().value());
                return -1;
            }
            if (*n == 0) break;
            got += *n;
        }
        if (hiding) {
            const std::int64_t stop = pos + static_cast<std::int64_t>(got);
            for (auto it = std::lower_bound(hidden.begin(), hidden.end(), pos);
                 it != hidden.end() && *it < stop; ++it)
                out[*it - pos] &= static_cast<std::uint8_t>(~utf8FlagHighByte);
        }
        pos += static_cast<std::int64_t>(got);
        return static_cast<zip_int64_t>(got);
    }

    static zip_int64_t call(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        auto& s = *static_cast<source*>(self);
        switch (cmd) {
        case ZIP_SOURCE_OPEN:
            s.pos = 0;
            return 0;
        case ZIP_SOURCE_READ:
            return s.read(data, len);
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_STAT: {
            auto* st = static_cast<zip_stat_t*>(data);
            zip_stat_init(st);
            st->size = static_cast<zip_uint64_t>(s.size);
            st->valid |= ZIP_STAT_SIZE;
            return sizeof(*st);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&s.error, data, len);
        case ZIP_SOURCE_SEEK: {
            const zip_int64_t to = zip_source_seek_compute_offset(static_cast<zip_uint64_t>(s.pos),
                                                                  static_cast<zip_uint64_t>(s.size),
                                                                  data, len, &s.error);
            if (to < 0) return -1;
            s.pos = to;
            return 0;
        }
        case ZIP_SOURCE_TELL:
            return s.pos;
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(
                ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                ZIP_SOURCE_ERROR, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS,
                ZIP_SOURCE_FREE, -1);
        case ZIP_SOURCE_FREE:
            return 0; // owned by the archive's state, freed after libzip is done with it
        default:
            zip_error_set(&s.error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
        }
    }
};

// Whether our reading of the directory says the same as libzip about every entry.
bool agrees(zip_t* za, const std::vector<record>& records) {
    for (std::uint64_t i = 0; i < records.size(); ++i) {
        const record& rec = records[i];
        zip_stat_t st;
        zip_stat_init(&st);
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        if (zip_stat_index(za, i, ZIP_FL_ENC_RAW, &st) != 0 ||
            zip_file_get_external_attributes(za, i, 0, &opsys, &attributes) != 0)
            return false;
        const auto need = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD;
        if ((st.valid & need) != need || st.size != rec.size ||
            st.comp_size != rec.compressedSize || st.crc != rec.crc ||
            st.comp_method != rec.reportedMethod || opsys != rec.host ||
            attributes != rec.attributes)
            return false;
    }
    return true;
}

bool sameEntries(const std::vector<record>& a, const std::vector<record>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const record& x, const record& y) {
        return x.name == y.name && x.localHeaderOffset == y.localHeaderOffset;
    });
}

// Simple case folding, as far as it matters for comparing with an ASCII text: the capital
// letters A-Z fold to a-z, and the only other code points whose simple folding is ASCII are
// U+017F LATIN SMALL LETTER LONG S (to "s") and U+212A KELVIN SIGN (to "k"). Every other code
// point folds to a code point outside ASCII and so can never equal a character of an ASCII
// text; it is left as it is.
char32_t foldSimple(char32_t c) {
    if (c >= U'A' && c <= U'Z') return c + (U'a' - U'A');
    if (c == 0x017F) return U's';
    if (c == 0x212A) return U'k';
    return c;
}

// Whether name equals the ASCII text under simple case folding. Invalid UTF-8 never does.
bool foldEqual(std::string_view name, std::string_view ascii) {
    std::size_t i = 0;
    for (char a : ascii) {
        if (i == name.size()) return false;
        auto c = os::decodeUtf8(name, i);
        if (!c || foldSimple(*c) != foldSimple(static_cast<unsigned char>(a))) return false;
    }
    return i == name.size();
}

} // namespace

struct archive::state {
    std::unique_ptr<source> src; // outlives za, which reads through it until it is discarded
    zip_t* za = nullptr;
    std::uint64_t count = 0;
    std::vector<record> records;

    state() = default;
    state(const state&) = delete;
    state& operator=(const state&) = delete;
    ~state() {
        if (za) zip_discard(za);
    }
};

archive::archive(std::unique_ptr<state> s) : s_(std::move(s)) {}
archive::archive(archive&&) noexcept = default;
archive& archive::operator=(archive&&) noexcept = default;
archive::~archive() = default;

std::expected<archive, std::error_code> archive::open(const os::readerAt& src, std::int64_t size) {
    if (size < minArchiveSize) return std::unexpected(errUnsigned);

    auto s = std::make_unique<state>();
    s->src = std::make_unique<source>(src, size);

    auto seen = screen(src, size);
    if (!seen) return std::unexpected(errUnsigned);
    s->src->hidden = std::move(seen->hidden);

    zip_error_t zerr;
    zip_error_init(&zerr);
    zip_source_t* zs = zip_source_function_create(&source::call, s->src.get(), &zerr);
    if (!zs) {
        zip_error_fini(&zerr);
        return std::unexpected(errUnsigned);
    }
    s->src->hiding = true;
    s->za = zip_open_from_source(zs, ZIP_RDONLY, &zerr);
    s->src->hiding = false;
    zip_error_fini(&zerr);
    if (!s->za) {
        zip_source_free(zs); // a failed open does not take the source over
        return std::unexpected(errUnsigned);
    }

    const zip_int64_t n = zip_get_num_entries(s->za, 0);
    if (n < 0) return std::unexpected(errUnsigned);
    s->count = static_cast<std::uint64_t>(n);
    if (s->count > maxArchiveEntries) return std::unexpected(errUnsigned);

    // The reading of the directory that libzip took. Should more than one agree with it, they
    // must also agree on every name and local header: an archive that reads two ways is refused.
    std::optional<std::vector<record>> chosen;
    cachedReader in(src);
    for (const candidate& c : seen->candidates) {
        if (c.count != s->count) continue;
        std::vector<record> records;
        records.reserve(static_cast<std::size_t>(c.count));
        auto whole = walk(in, c.at, [&](std::uint64_t pos, const auto& h) {
            auto r = readRecord(in, pos, c.at.offset + c.at.size, h);
            if (r) records.push_back(std::move(*r));
            return r.has_value();
        });
        if (!whole || !agrees(s->za, records)) continue;
        if (!chosen)
            chosen = std::move(records);
        else if (!sameEntries(*chosen, records))
            return std::unexpected(errUnsigned);
    }
    if (!chosen) return std::unexpected(errUnsigned);
    s->records = std::move(*chosen);
    return archive(std::move(s));
}

std::uint64_t archive::count() const {
    return s_->count;
}

std::expected<zipEntry, std::error_code> archive::entry(std::uint64_t index) const {
    if (index >= s_->records.size()) return std::unexpected(errUnsigned);
    const record& r = s_->records[index];
    zipEntry e;
    e.index = index;
    e.name = r.name;
    e.method = r.method;
    e.compressedSize = r.compressedSize;
    e.size = r.size;
    e.crc = r.crc;
    e.localHeaderOffset = r.localHeaderOffset;
    e.host = r.host;
    e.externalAttributes = r.attributes;
    return e;
}

std::expected<entryStream, std::error_code> archive::openEntry(const zipEntry& e) const {
    if (e.index >= s_->records.size()) return std::unexpected(errUnsigned);
    // Only these two methods are read, whatever else the library was built with.
    const std::uint16_t method = s_->records[e.index].method;
    if (method != ZIP_CM_STORE && method != ZIP_CM_DEFLATE) return std::unexpected(errUnsigned);
    zip_file_t* f = zip_fopen_index(s_->za, e.index, 0);
    if (!f) return std::unexpected(errUnsigned);
    return entryStream(f, s_->records[e.index].size);
}

entryStream::entryStream(void* f, std::uint64_t size) : f_(f), size_(size) {}
entryStream::entryStream(entryStream&& o) noexcept
    : f_(std::exchange(o.f_, nullptr)), size_(o.size_), done_(o.done_) {}
entryStream& entryStream::operator=(entryStream&& o) noexcept {
    if (this != &o) {
        if (f_) zip_fclose(static_cast<zip_file_t*>(f_));
        f_ = std::exchange(o.f_, nullptr);
        size_ = o.size_;
        done_ = o.done_;
    }
    return *this;
}
entryStream::~entryStream() {
    if (f_) zip_fclose(static_cast<zip_file_t*>(f_));
}

std::expected<std::size_t, std::error_code> entryStream::read(void* buf, std::size_t n) {
    if (!f_) return std::unexpected(errUnsigned);
    // libzip compares the CRC-32 at the end of the data, and the length only for stored
    // entries; the declared length of an inflated entry is held against it here.
    const zip_int64_t got = zip_fread(static_cast<zip_file_t*>(f_), buf, n);
    if (got < 0) return std::unexpected(errUnsigned);
    const auto count = static_cast<std::uint64_t>(got);
    if (count > size_ - done_) return std::unexpected(errUnsigned);
    done_ += count;
    if (count == 0 && n > 0 && done_ != size_) return std::unexpected(errUnsigned);
    return static_cast<std::size_t>(count);
}

bool entryRegular(std::uint8_t host, std::uint32_t externalAttributes) {
    switch (host) {
    case 3:  // UNIX
    case 19: // OS X
        switch ((externalAttributes >> 16) & 0xF000) {
        case 0x1000: // named pipe
        case 0x2000: // character device
        case 0x4000: // directory
        case 0x6000: // block device
        case 0xA000: // symbolic link
        case 0xC000: // socket
            return false;
        default:
            return true;
        }
    case 0:  // MS-DOS and OS/2 FAT
    case 11: // NTFS
    case 14: // VFAT
        return (externalAttributes & 0x10) == 0;
    default:
        return true;
    }
}

std::expected<gameEntry, std::error_code> entry57(const os::readerAt& f, std::int64_t size) {
    if (size < minArchiveSize || size > maxArchiveSize) return std::unexpected(errUnsigned);
    auto zip = archive::open(f, size);
    if (!zip) return std::unexpected(errUnsigned);
    const std::uint64_t n = zip->count();
    if (n > maxArchiveEntries) return std::unexpected(errUnsigned);

    std::optional<zipEntry> chosen;
    for (std::uint64_t i = 0; i < n; ++i) {
        auto e = zip->entry(i);
        if (!e) return std::unexpected(errUnsigned);
        const std::string_view name = e->name;
        const std::size_t lastSlash = name.rfind('/');
        const std::string_view last =
            lastSlash == std::string_view::npos ? name : name.substr(lastSlash + 1);
        if (!foldEqual(last, gameFileName)) continue;

        // A match: it must be the only one and it must be sound, else the archive fails.
        if (chosen) return std::unexpected(errUnsigned);
        if (name.find('/') != lastSlash) return std::unexpected(errUnsigned); // three segments
        if (!entryRegular(e->host, e->externalAttributes)) return std::unexpected(errUnsigned);
        if (name.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos)
            return std::unexpected(errUnsigned);
        if (lastSlash != std::string_view::npos) {
            const std::string_view folder = name.substr(0, lastSlash);
            if (folder.empty() || folder == "." || folder == "..")
                return std::unexpected(errUnsigned);
        }
        if (e->size < static_cast<std::uint64_t>(minSignedSize) ||
            e->size > static_cast<std::uint64_t>(maxSignedSize))
            return std::unexpected(errUnsigned);
        chosen = std::move(*e);
    }
    if (!chosen) return std::unexpected(errUnsigned);
    return gameEntry{std::move(*zip), std::move(*chosen)};
}

} // namespace package
