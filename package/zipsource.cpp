// The libzip source over our positional reads, and the hiding of the UTF-8 flags.
#include "package/zipsource.h"

#include "package/zipdir.h"

#include <algorithm>
#include <utility>

namespace package {

source::source(const os::readerAt& src, std::int64_t size, std::vector<std::int64_t> hidden)
    : src_(&src), size_(size), hidden_(std::move(hidden)) {
    // error_ is set up here and released in the destructor. In between, a failed read, seek or
    // unknown command fills it, and libzip fetches it through ZIP_SOURCE_ERROR.
    zip_error_init(&error_);
}

source::~source() {
    zip_error_fini(&error_);
}

zip_t* source::open() {
    zip_error_t zerr;
    zip_error_init(&zerr);
    zip_source_t* zs = zip_source_function_create(&source::call, this, &zerr);
    if (!zs) {
        zip_error_fini(&zerr);
        return nullptr;
    }
    // Set around the open alone: what libzip reads through the archive afterwards arrives as
    // stored.
    hiding_ = true;
    zip_t* za = zip_open_from_source(zs, ZIP_RDONLY, &zerr);
    hiding_ = false;
    zip_error_fini(&zerr);
    if (!za) zip_source_free(zs); // a failed open does not take the source over
    return za;
}

zip_int64_t source::read(void* data, zip_uint64_t len) {
    const std::int64_t left = size_ - pos_;
    if (left <= 0 || len == 0) return 0;
    const std::size_t want =
        static_cast<std::size_t>(std::min<zip_uint64_t>(len, static_cast<zip_uint64_t>(left)));
    auto* out = static_cast<std::uint8_t*>(data);
    std::size_t got = 0;
    // readAt may give fewer bytes than asked, so the loop goes on until the request is filled or a
    // read gives 0. An early end yields a short count, not an error.
    while (got < want) {
        auto n = src_->readAt(out + got, want - got, pos_ + static_cast<std::int64_t>(got));
        if (!n) {
            zip_error_set(&error_, ZIP_ER_READ, n.error().value());
            return -1;
        }
        if (*n == 0) break;
        got += *n;
    }
    if (hiding_) {
        const std::int64_t stop = pos_ + static_cast<std::int64_t>(got);
        // Only positions inside this read matter. With pos_ 100 and 50 bytes read, stop is 150: a
        // hidden position 120 clears the bit in out[20], while 150 is left to the next read. The
        // binary search needs hidden_ sorted.
        for (auto it = std::lower_bound(hidden_.begin(), hidden_.end(), pos_);
             it != hidden_.end() && *it < stop; ++it)
            out[*it - pos_] &= static_cast<std::uint8_t>(~utf8FlagHighByte);
    }
    // Moved only after success, so a failed read leaves the position where it was.
    pos_ += static_cast<std::int64_t>(got);
    return static_cast<zip_int64_t>(got);
}

zip_int64_t source::call(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto& s = *static_cast<source*>(self);
    switch (cmd) {
    case ZIP_SOURCE_OPEN:
        s.pos_ = 0;
        return 0;
    case ZIP_SOURCE_READ:
        return s.read(data, len);
    case ZIP_SOURCE_CLOSE:
        return 0;
    case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = static_cast<zip_uint64_t>(s.size_);
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&s.error_, data, len);
    case ZIP_SOURCE_SEEK: {
        // libzip's helper works out the target from the start, the current position or the end,
        // and refuses one outside 0 to size_, with the reason put into error_.
        const zip_int64_t to = zip_source_seek_compute_offset(static_cast<zip_uint64_t>(s.pos_),
                                                              static_cast<zip_uint64_t>(s.size_),
                                                              data, len, &s.error_);
        if (to < 0) return -1;
        s.pos_ = to;
        return 0;
    }
    case ZIP_SOURCE_TELL:
        return s.pos_;
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(
            ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
            ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, ZIP_SOURCE_FREE, -1);
    case ZIP_SOURCE_FREE:
        return 0; // owned by whoever made the source, freed after libzip is done with it
    default:
        zip_error_set(&s.error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

} // namespace package
