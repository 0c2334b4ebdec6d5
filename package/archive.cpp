// The ZIP format's records, read in the order APPNOTE lays their fields out: the end of central
// directory record (4.3.16), the ZIP64 end record and its locator (4.3.14, 4.3.15), the central
// directory's file headers (4.3.12) with their ZIP64 extra field (4.5.3), and local file
// headers (4.3.7).
#include "package/archive.h"

#include "package/errors.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <span>

namespace package {

namespace {

constexpr std::uint32_t localSignature = 0x04034b50;   // "PK\3\4"
constexpr std::uint32_t centralSignature = 0x02014b50; // "PK\1\2"
constexpr std::uint32_t end64Signature = 0x06064b50;   // "PK\6\6"
constexpr std::uint32_t locatorSignature = 0x07064b50; // "PK\6\7"
constexpr std::uint32_t endSignature = 0x06054b50;     // "PK\5\6"
constexpr std::size_t localSize = 30;                  // fixed part, then name and extra field
constexpr std::size_t centralSize = 46; // fixed part, then name, extra field and comment
constexpr std::size_t end64Size = 56;   // fixed part, then extensible data
constexpr std::size_t locatorSize = 20;
constexpr std::size_t endSize = 22; // fixed part, then the comment
constexpr std::size_t maxComment = 0xFFFF;
// The largest central record: its fixed part and three fields of at most 65,535 bytes.
constexpr std::size_t maxCentralRecord = centralSize + 3 * std::size_t{0xFFFF};
// The directory is read in blocks of this size, which holds the largest record whole.
constexpr std::size_t dirBlock = 256 * 1024;
static_assert(dirBlock >= maxCentralRecord);
constexpr std::uint16_t all16 = 0xFFFF;
constexpr std::uint32_t all32 = 0xFFFFFFFF;
constexpr std::uint16_t zip64ExtraId = 0x0001;
constexpr std::uint16_t flagEncrypted = 0x0001;
constexpr std::uint16_t flagDataDescriptor = 0x0008; // CRC-32 and sizes follow the data
// A sound archive's tail holds one end record signature; a second one can turn up by chance, in
// the comment or in the last bytes in front of the end record. A tail that holds more was made
// to be read in more than one way.
constexpr std::size_t maxEndSignatures = 2;

// Little-endian fields taken one after the other from a record's bytes. Taking more than is
// left gives zeros and marks the cursor as overrun.
class cursor {
  public:
    explicit cursor(std::span<const std::uint8_t> b) : b_(b) {}
    std::uint16_t u16() { return static_cast<std::uint16_t>(take(2)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(take(4)); }
    std::uint64_t u64() { return take(8); }
    std::span<const std::uint8_t> bytes(std::size_t n) {
        if (n > b_.size()) {
            overrun_ = true;
            n = b_.size();
        }
        auto s = b_.first(n);
        b_ = b_.subspan(n);
        return s;
    }
    void skip(std::size_t n) { (void)bytes(n); }
    std::size_t left() const { return b_.size(); }
    bool overrun() const { return overrun_; }

  private:
    std::uint64_t take(std::size_t n) {
        std::uint64_t v = 0;
        auto s = bytes(n);
        if (s.size() < n) return 0;
        for (std::size_t i = n; i-- > 0;)
            v = v << 8 | s[i];
        return v;
    }
    std::span<const std::uint8_t> b_;
    bool overrun_ = false;
};

// The end of central directory record.
struct endRecord {
    std::uint16_t disk = 0;          // number of this disk
    std::uint16_t directoryDisk = 0; // disk where the central directory starts
    std::uint16_t entriesHere = 0;   // entries on this disk
    std::uint16_t entries = 0;       // entries in all
    std::uint32_t directorySize = 0;
    std::uint32_t directoryOffset = 0;
    std::uint16_t commentLength = 0;
};

endRecord readEnd(std::span<const std::uint8_t> b) {
    cursor c(b);
    c.skip(4); // signature
    endRecord r;
    r.disk = c.u16();
    r.directoryDisk = c.u16();
    r.entriesHere = c.u16();
    r.entries = c.u16();
    r.directorySize = c.u32();
    r.directoryOffset = c.u32();
    r.commentLength = c.u16();
    return r;
}

// What the end records say about the central directory.
struct directoryEnd {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t entries = 0;
    std::uint64_t recordsAt = 0; // where the end records begin: the directory lies in front
};

// The ZIP64 end record that the locator in front of the end record at endAt points to, over
// the end record's values: each field of the end record holds either all ones (the value is
// the ZIP64 one) or the same value. Nothing when the records are not whole, disagree or name
// another disk.
std::optional<directoryEnd> readEnd64(const os::readerAt& src, std::span<const std::uint8_t> loc,
                                      std::uint64_t endAt, const endRecord& e) {
    cursor l(loc);
    if (l.u32() != locatorSignature) return std::nullopt;
    const std::uint32_t end64Disk = l.u32();
    const std::uint64_t end64At = l.u64();
    const std::uint32_t disks = l.u32();
    const std::uint64_t locatorAt = endAt - locatorSize;
    if (end64Disk != 0 || disks > 1 || end64At > locatorAt || locatorAt - end64At < end64Size)
        return std::nullopt;

    std::array<std::uint8_t, end64Size> b{};
    if (os::readFullAt(src, b.data(), b.size(), static_cast<std::int64_t>(end64At)))
        return std::nullopt;
    cursor c(b);
    if (c.u32() != end64Signature) return std::nullopt;
    const std::uint64_t recordSize = c.u64(); // of the rest of the record
    c.skip(4);                                // version made by, version needed
    const std::uint32_t disk = c.u32();
    const std::uint32_t directoryDisk = c.u32();
    const std::uint64_t entriesHere = c.u64();
    directoryEnd d;
    d.entries = c.u64();
    d.size = c.u64();
    d.offset = c.u64();
    d.recordsAt = end64At;
    if (recordSize < end64Size - 12 || recordSize > locatorAt - end64At - 12) return std::nullopt;
    if (disk != 0 || directoryDisk != 0 || entriesHere != d.entries) return std::nullopt;
    const auto agrees = [](std::uint64_t field, std::uint64_t all, std::uint64_t value) {
        return field == all || field == value;
    };
    if (!agrees(e.disk, all16, 0) || !agrees(e.directoryDisk, all16, 0) ||
        !agrees(e.entriesHere, all16, d.entries) || !agrees(e.entries, all16, d.entries) ||
        !agrees(e.directorySize, all32, d.size) || !agrees(e.directoryOffset, all32, d.offset))
        return std::nullopt;
    return d;
}

// The ZIP64 extra field's values in the order it holds them, each present only where the
// record's 32-bit (or 16-bit) field has all bits set: uncompressed size, compressed size,
// local header offset, disk number.
class zip64Values {
  public:
    explicit zip64Values(std::span<const std::uint8_t> extra) {
        cursor c(extra);
        while (c.left() >= 4) {
            const std::uint16_t id = c.u16();
            const std::uint16_t length = c.u16();
            if (length > c.left()) break; // a field cut short ends the extra block
            auto data = c.bytes(length);
            if (id == zip64ExtraId) {
                data_ = data;
                found_ = true;
                break;
            }
        }
    }
    // The 64-bit value if the field has all bits set, else the field itself.
    std::optional<std::uint64_t> over(std::uint32_t field) {
        if (field != all32) return field;
        if (!found_) return std::nullopt;
        cursor c(data_);
        c.skip(used_);
        const std::uint64_t v = c.u64();
        if (c.overrun()) return std::nullopt;
        used_ += 8;
        return v;
    }

  private:
    std::span<const std::uint8_t> data_;
    bool found_ = false;
    std::size_t used_ = 0;
};

// The archive's tail: the last bytes of the file, where an end record with the longest comment
// can begin, and room in front of it for the ZIP64 locator.
struct tail {
    std::vector<std::uint8_t> bytes;
    std::uint64_t at = 0; // where its first byte lies in the file
};

// The tail of a file of fileSize bytes (at least an end record's), or nothing when it cannot be
// read whole.
std::optional<tail> readTail(const os::readerAt& src, std::uint64_t fileSize) {
    const auto n = static_cast<std::size_t>(
        std::min<std::uint64_t>(fileSize, locatorSize + endSize + maxComment));
    tail t{std::vector<std::uint8_t>(n), fileSize - n};
    if (os::readFullAt(src, t.bytes.data(), n, static_cast<std::int64_t>(t.at)))
        return std::nullopt;
    return t;
}

// Where in the tail the end record begins: at the first signature whose record and comment end
// inside the file with nothing but zeros behind them. Tools that write to a pipe or a tape pad
// their output to whole blocks with zeros (bsdtar writing to standard output pads to 10,240
// bytes), and zeros hold no signature, so padding leaves the candidates as they were. Other
// bytes behind the comment were appended and may hold an end record of their own, which readers
// that take the last signature would read: such a tail is refused, unless it ends in a record
// that is then the end record. Any signature behind the end record lies in its comment, and is
// read as the comment's bytes even where it would fit as a record itself (Go's archive/zip
// takes the last signature that fits): the first record that fits says, by its comment length,
// that what follows it is its comment. The search stays in the tail: padding takes room from
// the comment and never widens what is read. Nothing when no signature fits, or when the tail
// holds more than maxEndSignatures.
std::optional<std::size_t> findEnd(std::span<const std::uint8_t> b) {
    const std::size_t n = b.size();
    std::size_t zerosFrom = n; // the tail's last bytes, from here on, are zeros
    while (zerosFrom > 0 && b[zerosFrom - 1] == 0)
        --zerosFrom;
    const std::size_t from = n - std::min(n, endSize + maxComment);
    std::size_t signatures = 0;
    std::optional<std::size_t> at;
    for (std::size_t i = from; i + endSize <= n; ++i) {
        if (cursor(b.subspan(i, 4)).u32() != endSignature) continue;
        if (++signatures > maxEndSignatures) return std::nullopt;
        const std::size_t ends = i + endSize + readEnd(b.subspan(i, endSize)).commentLength;
        if (!at && ends >= zerosFrom && ends <= n) at = i;
    }
    return at;
}

// What the end record at `at` in the tail, and the ZIP64 end record when a locator stands in
// front of it, say about the central directory. Nothing for a split archive, or for ZIP64
// records that are not whole or disagree with the end record.
std::optional<directoryEnd> readEnds(const os::readerAt& src, const tail& t, std::size_t at) {
    const std::span<const std::uint8_t> b(t.bytes);
    const endRecord e = readEnd(b.subspan(at, endSize));
    const std::uint64_t endAt = t.at + at;
    if (at >= locatorSize && cursor(b.subspan(at - locatorSize, 4)).u32() == locatorSignature)
        return readEnd64(src, b.subspan(at - locatorSize, locatorSize), endAt, e);
    if (e.disk != 0 || e.directoryDisk != 0 || e.entriesHere != e.entries) return std::nullopt;
    return directoryEnd{e.directoryOffset, e.directorySize, e.entries, endAt};
}

// What is checked before anything else is read: the number of entries, and a directory in front
// of the end records.
bool screened(const directoryEnd& d) {
    return d.entries <= maxArchiveEntries && d.offset <= d.recordsAt &&
           d.size <= d.recordsAt - d.offset;
}

} // namespace

std::expected<archive, std::error_code> archive::open(const os::readerAt& src, std::int64_t size) {
    if (size < minArchiveSize) return std::unexpected(errUnsigned);
    const auto t = readTail(src, static_cast<std::uint64_t>(size));
    if (!t) return std::unexpected(errUnsigned);
    const auto at = findEnd(t->bytes);
    if (!at) return std::unexpected(errUnsigned);
    const auto d = readEnds(src, *t, *at);
    if (!d || !screened(*d)) return std::unexpected(errUnsigned);

    archive a;
    a.src_ = &src;
    a.dirOffset_ = d->offset;
    a.dirSize_ = d->size;
    a.count_ = d->entries;
    return a;
}

directory archive::records() const {
    return directory(*src_, dirOffset_, dirSize_, count_);
}

std::expected<std::int64_t, std::error_code> archive::dataOffset(const zipEntry& e) const {
    const std::uint64_t at = e.localHeaderOffset;
    if (at > dirOffset_ || dirOffset_ - at < localSize) return std::unexpected(errUnsigned);
    std::array<std::uint8_t, localSize> b{};
    if (os::readFullAt(*src_, b.data(), b.size(), static_cast<std::int64_t>(at)))
        return std::unexpected(errUnsigned);
    cursor c(b);
    const std::uint32_t signature = c.u32();
    c.skip(2); // version needed to extract
    const std::uint16_t flags = c.u16();
    const std::uint16_t method = c.u16();
    c.skip(4); // time, date
    const std::uint32_t crc = c.u32();
    const std::uint32_t compressedSize = c.u32();
    const std::uint32_t size = c.u32();
    const std::uint16_t nameLength = c.u16();
    const std::uint16_t extraLength = c.u16();

    if (signature != localSignature || method != e.method || nameLength != e.name.size() ||
        (flags & flagEncrypted) != (e.flags & flagEncrypted))
        return std::unexpected(errUnsigned);
    if (!(flags & flagDataDescriptor)) {
        const auto same = [](std::uint32_t local, std::uint64_t central) {
            return local == all32 || local == central;
        };
        if (crc != e.crc || !same(compressedSize, e.compressedSize) || !same(size, e.size))
            return std::unexpected(errUnsigned);
    }
    const std::uint64_t data = at + localSize + nameLength + extraLength;
    if (data > dirOffset_ || dirOffset_ - data < e.compressedSize)
        return std::unexpected(errUnsigned);
    return static_cast<std::int64_t>(data);
}

std::expected<entryStream, std::error_code> archive::openEntry(const zipEntry& e) const {
    if (e.flags & flagEncrypted) return std::unexpected(errUnsigned);
    if (e.method != methodStored && e.method != methodDeflated) return std::unexpected(errUnsigned);
    auto at = dataOffset(e);
    if (!at) return std::unexpected(at.error());
    return entryStream::open(*src_, {.offset = *at,
                                     .compressedSize = e.compressedSize,
                                     .method = e.method,
                                     .size = e.size,
                                     .crc = e.crc});
}

directory::directory(const os::readerAt& src, std::uint64_t offset, std::uint64_t size,
                     std::uint64_t count)
    : src_(&src), pos_(offset), end_(offset + size), left_(count),
      buf_(static_cast<std::size_t>(std::min<std::uint64_t>(size, dirBlock))) {}

bool directory::fail() {
    err_ = errUnsigned;
    done_ = true;
    return false;
}

bool directory::want(std::size_t n) {
    if (end_ - pos_ < n) return false;
    if (pos_ >= bufAt_ && pos_ + n <= bufAt_ + bufBytes_) return true;
    // Keep what the block already holds from pos_ on, and fill the rest of it behind that.
    std::size_t kept = 0;
    if (pos_ >= bufAt_ && pos_ < bufAt_ + bufBytes_) {
        const auto from = static_cast<std::size_t>(pos_ - bufAt_);
        kept = bufBytes_ - from;
        std::memmove(buf_.data(), buf_.data() + from, kept);
    }
    bufAt_ = pos_;
    bufBytes_ = kept;
    const auto room =
        static_cast<std::size_t>(std::min<std::uint64_t>(buf_.size() - kept, end_ - (pos_ + kept)));
    if (os::readFullAt(*src_, buf_.data() + kept, room, static_cast<std::int64_t>(pos_ + kept)))
        return false;
    bufBytes_ = kept + room;
    return n <= bufBytes_;
}

bool directory::next() {
    if (done_) return false;
    if (left_ == 0) {
        done_ = true;
        if (pos_ != end_) err_ = errUnsigned; // more in the directory than it declares
        return false;
    }
    if (!want(centralSize)) return fail();
    const auto fixed =
        std::span(buf_).subspan(static_cast<std::size_t>(pos_ - bufAt_), centralSize);
    cursor c(fixed);
    if (c.u32() != centralSignature) return fail();
    zipEntry& r = entry_;
    r.host = static_cast<std::uint8_t>(c.u16() >> 8); // version made by: host, then version
    c.skip(2);                                        // version needed to extract
    r.flags = c.u16();
    r.method = c.u16();
    c.skip(4); // time, date
    r.crc = c.u32();
    const std::uint32_t compressedSize = c.u32();
    const std::uint32_t size = c.u32();
    const std::uint16_t nameLength = c.u16();
    const std::uint16_t extraLength = c.u16();
    const std::uint16_t commentLength = c.u16();
    c.skip(4); // disk number start, internal attributes
    r.externalAttributes = c.u32();
    const std::uint32_t localHeaderOffset = c.u32();

    const std::size_t length = centralSize + nameLength + extraLength + commentLength;
    if (!want(length)) return fail();
    cursor v{std::span(buf_).subspan(static_cast<std::size_t>(pos_ - bufAt_) + centralSize,
                                     length - centralSize)};
    const auto name = v.bytes(nameLength);
    r.name.assign(name.begin(), name.end());
    zip64Values z64(v.bytes(extraLength));
    const auto usize = z64.over(size);
    const auto csize = z64.over(compressedSize);
    const auto offset = z64.over(localHeaderOffset);
    if (!usize || !csize || !offset) return fail();
    r.size = *usize;
    r.compressedSize = *csize;
    r.localHeaderOffset = *offset;

    r.index = index_++;
    pos_ += length;
    --left_;
    return true;
}

} // namespace package
