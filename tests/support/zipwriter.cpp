// The test archive writer (APPNOTE layout: local header and data per entry, then the central
// directory, the ZIP64 end record and locator if asked for, then the end record).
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

// In a 32-bit size or offset field this value means that the real number stands in the ZIP64 extra
// field or the ZIP64 end record.
constexpr std::uint32_t all32 = 0xFFFFFFFF;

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

// Each item is written to the archive and, in parallel, described in central, which is appended
// once all local offsets are known. The overrides in an item change only header fields: the data
// written and the offsets returned in zipFile stay the real ones.
zipFile makeZip(const std::vector<zipItem>& items, const zipOptions& options) {
    zipFile out;
    bytes& z = out.data;
    z.assign(options.prefix, 0);
    bytes central;

    for (const zipItem& it : items) {
        const bytes stored = it.method == 8 ? deflateRaw(it.data) : it.data;
        const std::uint64_t size = it.declaredSize.value_or(it.data.size());
        const std::uint64_t csize = stored.size();
        const std::uint32_t crc = it.crc.value_or(crc32Of(it.data));
        const std::uint64_t offset = z.size();
        // The comparison is >= because 0xFFFFFFFF itself is the marker and cannot be stored as a
        // plain value. One value that is too large moves both sizes, and in the directory the
        // offset too, into the ZIP64 field.
        const bool big = it.zip64 || size >= all32 || csize >= all32 || offset >= all32;

        out.localHeaders.push_back(offset);
        put32(z, 0x04034b50);
        put16(z, big ? 45 : 20);
        put16(z, it.localFlags.value_or(it.flags));
        put16(z, it.method);
        put16(z, 0);    // time
        put16(z, 0x21); // date: 1980-01-01
        put32(z, crc);
        put32(z, big ? all32 : csize);
        put32(z, big ? all32 : size);
        put16(z, it.name.size());
        // 20 is the whole ZIP64 field: 2 bytes of id, 2 of length and 16 for the two sizes. The
        // directory's field also holds the offset, so it takes 4 + 24 = 28.
        put16(z, (big ? 20 : 0) + it.extra.size());
        append(z, it.name);
        if (big) {
            put16(z, 0x0001);
            put16(z, 16);
            // The ZIP64 field has the uncompressed size first, the reverse of the order in the
            // header above it.
            put64(z, size);
            put64(z, csize);
        }
        append(z, it.extra);
        out.dataOffsets.push_back(z.size());
        append(z, stored);

        put32(central, 0x02014b50);
        put16(central, std::uint64_t{it.host} << 8 | 63);
        put16(central, big ? 45 : 20);
        put16(central, it.flags);
        put16(central, it.method);
        put16(central, 0);
        put16(central, 0x21);
        put32(central, crc);
        put32(central, big ? all32 : csize);
        put32(central, big ? all32 : size);
        put16(central, it.name.size());
        put16(central, (big ? 28 : 0) + it.extra.size());
        put16(central, 0); // comment
        put16(central, 0); // disk
        put16(central, 0); // internal attributes
        put32(central, it.attributes);
        // Only the directory can name a false offset. With ZIP64 the override goes into the extra
        // field below instead, and this field keeps the marker.
        put32(central, big ? all32 : it.localOffset.value_or(offset));
        append(central, it.name);
        if (big) {
            put16(central, 0x0001);
            put16(central, 24);
            put64(central, size);
            put64(central, csize);
            put64(central, it.localOffset.value_or(offset));
        }
        append(central, it.extra);
    }

    // Like the local offsets, this counts from the start of the file, including the zero prefix.
    const std::uint64_t cdOffset = z.size();
    append(z, central);
    const std::uint64_t count = options.declaredCount.value_or(items.size());
    if (options.zip64End) {
        // Taken before the record is written, because the locator behind it must point back to its
        // start.
        const std::uint64_t end64 = z.size();
        put32(z, 0x06064b50);
        // The signature and this length field do not count: two 16-bit, two 32-bit and four 64-bit
        // fields make 4 + 8 + 32 = 44.
        put64(z, 44); // size of the rest of this record
        put16(z, 45);
        put16(z, 45);
        put32(z, 0);
        put32(z, 0);
        put64(z, count);
        put64(z, count);
        put64(z, central.size());
        put64(z, cdOffset);
        put32(z, 0x07064b50);
        put32(z, 0);
        put64(z, end64);
        put32(z, 1);
    }
    const auto endRecord = [&](bytes& b, std::size_t commentSize) {
        put32(b, 0x06054b50);
        put16(b, 0);
        put16(b, 0);
        // Without ZIP64 only the low 16 bits are kept, so a count of 65536 is written as 0.
        put16(b, options.zip64End ? 0xFFFF : count & 0xFFFF);
        put16(b, options.zip64End ? 0xFFFF : count & 0xFFFF);
        put32(b, options.zip64End ? all32 : central.size());
        put32(b, options.zip64End ? all32 : cdOffset);
        put16(b, commentSize);
    };
    bytes copies;
    // The copies are built first because the real end record must count them as part of its
    // comment. With the comment "abc" and two copies of 22 bytes, its length field says 47. Each
    // copy declares an empty comment, so the last one ends exactly at the end of the file.
    for (std::size_t i = 0; i < options.endCopies; ++i)
        endRecord(copies, 0);
    endRecord(z, options.comment.size() + copies.size());
    append(z, options.comment);
    append(z, copies);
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
