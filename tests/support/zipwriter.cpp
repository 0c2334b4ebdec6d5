// The test archive writer: one function per record, in the order the reader takes them apart
// (package/archive.cpp): local header and data per entry, the central directory's records with
// their ZIP64 extra fields, the ZIP64 end record and locator if asked for, then the end record,
// its comment and what follows it.
#include "tests/support/zipwriter.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <limits>

namespace fixtures {

namespace {

// Low byte first, as ZIP requires, whatever the machine's byte order. Bits above the sixteenth are
// dropped without notice. The wider writers build on this one: put32 of 0x04034b50 gives the bytes
// 50 4b 03 04.
void put16(bytes& b, std::uint64_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(bytes& b, std::uint64_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16 & 0xFFFF);
}
void put64(bytes& b, std::uint64_t v) {
    put32(b, v & 0xFFFFFFFF);
    put32(b, v >> 32);
}
void append(bytes& b, std::string_view s) {
    b.insert(b.end(), s.begin(), s.end());
}
void append(bytes& b, const bytes& s) {
    b.insert(b.end(), s.begin(), s.end());
}

constexpr std::uint32_t all32 = 0xFFFFFFFF;
constexpr std::uint16_t all16 = 0xFFFF;

// What both headers of an item say about it.
struct itemRecord {
    std::uint64_t size = 0; // uncompressed, as declared
    std::uint64_t compressedSize = 0;
    std::uint32_t crc = 0;
    std::uint64_t localHeader = 0; // as the central record names it
    bool zip64 = false;            // sizes (and the local header offset) in ZIP64 extra fields only
};

itemRecord recordOf(const zipItem& it, const bytes& stored, std::uint64_t at) {
    itemRecord r;
    r.size = it.declaredSize.value_or(it.data.size());
    r.compressedSize = stored.size();
    r.crc = it.crc.value_or(crc32Of(it.data));
    r.localHeader = it.localOffset.value_or(at);
    r.zip64 = it.zip64 || r.size >= all32 || r.compressedSize >= all32 || at >= all32 ||
              r.localHeader >= all32;
    return r;
}

// The extra block of a header: the ZIP64 extra field (id 1) with these values, when the item
// needs one, in front of the item's own extra fields.
bytes extraBlock(const zipItem& it, const itemRecord& r,
                 std::initializer_list<std::uint64_t> zip64Values) {
    bytes b;
    if (r.zip64) {
        put16(b, 0x0001);
        put16(b, 8 * zip64Values.size());
        for (std::uint64_t v : zip64Values)
            put64(b, v);
    }
    append(b, it.extra);
    return b;
}

void putLocalHeader(bytes& z, const zipItem& it, const itemRecord& r) {
    const bytes extra = extraBlock(it, r, {r.size, r.compressedSize});
    put32(z, 0x04034b50);
    put16(z, r.zip64 ? 45 : 20); // version needed to extract
    put16(z, it.localFlags.value_or(it.flags));
    put16(z, it.method);
    put16(z, 0);    // time
    put16(z, 0x21); // date: 1980-01-01
    put32(z, r.crc);
    put32(z, r.zip64 ? all32 : r.compressedSize);
    put32(z, r.zip64 ? all32 : r.size);
    put16(z, it.name.size());
    put16(z, extra.size());
    append(z, it.name);
    append(z, extra);
}

void putCentralRecord(bytes& z, const zipItem& it, const itemRecord& r) {
    const bytes extra = extraBlock(it, r, {r.size, r.compressedSize, r.localHeader});
    put32(z, 0x02014b50);
    put16(z, std::uint64_t{it.host} << 8 | 63); // version made by: host, then 6.3
    put16(z, r.zip64 ? 45 : 20);
    put16(z, it.flags);
    put16(z, it.method);
    put16(z, 0);
    put16(z, 0x21);
    put32(z, r.crc);
    put32(z, r.zip64 ? all32 : r.compressedSize);
    put32(z, r.zip64 ? all32 : r.size);
    put16(z, it.name.size());
    put16(z, extra.size());
    put16(z, 0); // comment
    put16(z, 0); // disk
    put16(z, 0); // internal attributes
    put32(z, it.attributes);
    put32(z, r.zip64 ? all32 : r.localHeader);
    append(z, it.name);
    append(z, extra);
}

// What the end records say about the central directory.
struct directoryEnd {
    std::uint64_t count = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
};

void putEnd64(bytes& z, const directoryEnd& d) {
    put32(z, 0x06064b50);
    put64(z, 44); // size of the rest of this record
    put16(z, 45); // version made by
    put16(z, 45); // version needed to extract
    put32(z, 0);  // this disk
    put32(z, 0);  // the directory's disk
    put64(z, d.count);
    put64(z, d.count);
    put64(z, d.size);
    put64(z, d.offset);
}

void putLocator(bytes& z, std::uint64_t end64At) {
    put32(z, 0x07064b50);
    put32(z, 0); // disk of the ZIP64 end record
    put64(z, end64At);
    put32(z, 1); // disks in all
}

// The end record; with ZIP64 records in front, every field of the directory says so.
void putEnd(bytes& z, const directoryEnd& d, bool zip64, std::size_t commentLength) {
    put32(z, 0x06054b50);
    put16(z, 0);
    put16(z, 0);
    put16(z, zip64 ? all16 : d.count & all16);
    put16(z, zip64 ? all16 : d.count & all16);
    put32(z, zip64 ? all32 : d.size);
    put32(z, zip64 ? all32 : d.offset);
    put16(z, commentLength);
}

} // namespace

// The negative window bits make zlib leave out its header and checksum, which is the form that ZIP
// method 8 stores.
bytes deflateRaw(const bytes& in, bool finish) {
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        ADD_FAILURE() << "deflateInit2";
        return {};
    }
    // deflate is called only once, so the buffer must hold the whole output. deflateBound covers a
    // finished stream; the 16 extra bytes leave room for the marker that a sync flush adds.
    bytes out(deflateBound(&z, static_cast<uLong>(in.size())) + 16);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    // Finishing in one call must report the stream's end, while a flush leaves the stream open and
    // reports Z_OK.
    const int want = finish ? Z_STREAM_END : Z_OK;
    if (deflate(&z, finish ? Z_FINISH : Z_SYNC_FLUSH) != want) ADD_FAILURE() << "deflate";
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::uint32_t crc32Of(const bytes& data) {
    return static_cast<std::uint32_t>(
        crc32(crc32(0, nullptr, 0), data.data(), static_cast<uInt>(data.size())));
}

zipFile makeZip(const std::vector<zipItem>& items, const zipOptions& options) {
    zipFile out;
    bytes& z = out.data;
    z.assign(options.prefix, 0);
    bytes central;
    for (const zipItem& it : items) {
        const bytes stored = it.method == package::methodDeflated ? deflateRaw(it.data) : it.data;
        const itemRecord r = recordOf(it, stored, z.size());
        out.localHeaders.push_back(z.size());
        putLocalHeader(z, it, r);
        out.dataOffsets.push_back(z.size());
        append(z, stored);
        putCentralRecord(central, it, r);
    }

    const directoryEnd d{.count = options.declaredCount.value_or(items.size()),
                         .size = central.size(),
                         .offset = z.size()};
    out.directory = z.size();
    append(z, central);
    if (options.zip64End) {
        const std::uint64_t end64At = z.size();
        putEnd64(z, d);
        putLocator(z, end64At);
    }
    bytes copies; // of the end record, without a comment of their own, closing its comment
    for (std::size_t i = 0; i < options.endCopies; ++i)
        putEnd(copies, d, options.zip64End, 0);
    out.endRecord = z.size();
    putEnd(z, d, options.zip64End, options.comment.size() + copies.size());
    append(z, options.comment);
    append(z, copies);
    append(z, options.trailing);
    if (options.padTo > 0 && z.size() % options.padTo != 0)
        z.resize(z.size() + options.padTo - z.size() % options.padTo, 0);
    return out;
}

zipItem fileItem(std::string name, std::size_t n, std::uint32_t seed) {
    zipItem it;
    it.name = std::move(name);
    it.data = content(n, seed);
    return it;
}

zipItem folderItem(std::string name) {
    zipItem it;
    it.name = std::move(name);
    // The upper 16 bits hold the UNIX mode: 040000 marks a directory, 0755 its permissions. The
    // name is taken as given, so a trailing slash must come from the caller.
    it.attributes = 040755u << 16;
    return it;
}

zipItem gameItem(std::string name, package::version57 v, std::uint16_t method,
                 std::size_t contentSize) {
    zipItem it;
    it.name = std::move(name);
    // The data is signed before any compression; makeZip deflates the signed bytes when method is
    // 8.
    it.data = signedGame(content(contentSize), v);
    it.method = method;
    return it;
}

std::expected<bytes, std::error_code> readEntry(package::entryStream& s, std::size_t n) {
    bytes out;
    std::vector<std::uint8_t> buf(n);
    for (;;) {
        auto got = s.read(buf.data(), buf.size());
        if (!got) return std::unexpected(got.error());
        if (*got == 0) return out;
        // A read may yield fewer than n bytes, so only the first *got are appended. A later error
        // discards what was collected.
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*got));
    }
}

} // namespace fixtures
