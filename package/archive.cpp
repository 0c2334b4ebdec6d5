// ZIP packages through libzip, over our own positional reads of the package file.
//
// libzip lists the central directory, checks its structure, and inflates and CRC-checks entry
// data. Two things of a directory record it does not hand out as stored: the name's raw bytes
// (it turns every NUL byte of a name into a blank, and a Unicode path extra field replaces the
// name altogether) and the position of the entry's local header. We therefore also walk the
// central directory records ourselves (package/zipdir.h), find the one reading of the directory
// that agrees with libzip's listing field by field, and take the raw name and the local header
// offset from it.
#include "package/archive.h"

#include "package/errors.h"
#include "package/zipsource.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace package {

namespace {

// Whether our reading of the directory says the same as libzip about every entry.
bool agrees(zip_t* za, const std::vector<zipEntry>& entries) {
    for (std::uint64_t i = 0; i < entries.size(); ++i) {
        const zipEntry& e = entries[i];
        zip_stat_t st;
        zip_stat_init(&st);
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        if (zip_stat_index(za, i, ZIP_FL_ENC_RAW, &st) != 0 ||
            zip_file_get_external_attributes(za, i, 0, &opsys, &attributes) != 0)
            return false;
        const auto need = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD;
        if ((st.valid & need) != need || st.size != e.size || st.comp_size != e.compressedSize ||
            st.crc != e.crc || st.comp_method != e.dataMethod || opsys != e.host ||
            attributes != e.externalAttributes)
            return false;
    }
    return true;
}

bool sameEntries(const std::vector<zipEntry>& a, const std::vector<zipEntry>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const zipEntry& x, const zipEntry& y) {
                          return x.name == y.name && x.localHeaderOffset == y.localHeaderOffset;
                      });
}

} // namespace

struct archive::state {
    const os::readerAt* file = nullptr;
    std::unique_ptr<source> src; // outlives za, which reads through it until it is discarded
    zip_t* za = nullptr;
    std::uint64_t count = 0;
    std::vector<zipEntry> entries;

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

    auto seen = screen(src, size);
    if (!seen) return std::unexpected(errUnsigned);

    auto s = std::make_unique<state>();
    s->file = &src;
    s->src = std::make_unique<source>(src, size, std::move(seen->hidden));
    s->za = s->src->open();
    if (!s->za) return std::unexpected(errUnsigned);

    const zip_int64_t n = zip_get_num_entries(s->za, 0);
    if (n < 0) return std::unexpected(errUnsigned);
    s->count = static_cast<std::uint64_t>(n);
    if (s->count > maxArchiveEntries) return std::unexpected(errUnsigned);

    // The reading of the directory that libzip took. Should more than one agree with it, they
    // must also agree on every name and local header: an archive that reads two ways is refused.
    std::optional<std::vector<zipEntry>> chosen;
    for (std::vector<zipEntry>& entries : readDirectories(src, seen->candidates, s->count)) {
        if (!agrees(s->za, entries)) continue;
        if (!chosen)
            chosen = std::move(entries);
        else if (!sameEntries(*chosen, entries))
            return std::unexpected(errUnsigned);
    }
    if (!chosen) return std::unexpected(errUnsigned);
    s->entries = std::move(*chosen);
    return archive(std::move(s));
}

std::uint64_t archive::count() const {
    return s_->count;
}

std::expected<zipEntry, std::error_code> archive::entry(std::uint64_t index) const {
    if (index >= s_->entries.size()) return std::unexpected(errUnsigned);
    return s_->entries[index];
}

std::expected<entryStream, std::error_code> archive::openEntry(const zipEntry& e) const {
    if (e.index >= s_->entries.size()) return std::unexpected(errUnsigned);
    // Only these two methods are read, whatever else the library was built with.
    const std::uint16_t method = s_->entries[e.index].method;
    if (method != ZIP_CM_STORE && method != ZIP_CM_DEFLATE) return std::unexpected(errUnsigned);
    zip_file_t* f = zip_fopen_index(s_->za, e.index, 0);
    if (!f) return std::unexpected(errUnsigned);
    return entryStream(f, s_->entries[e.index].size);
}

std::expected<std::int64_t, std::error_code> archive::dataOffset(const zipEntry& e) const {
    if (e.index >= s_->entries.size()) return std::unexpected(errUnsigned);
    return package::dataOffset(*s_->file, s_->entries[e.index].localHeaderOffset);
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

} // namespace package
