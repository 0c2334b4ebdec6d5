// An entry's bytes: stored data copied, deflated data inflated (raw deflate, no zlib header),
// held to the declared size and CRC-32.
#include "package/entrystream.h"

#include "package/errors.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace package {

namespace {

// What is read of deflated data at a time. A stored entry is read straight into the caller's
// buffer, in the caller's pieces.
constexpr std::size_t inBlock = 256 * 1024;
// The most that one call hands to zlib, whose lengths are 32-bit.
constexpr std::size_t maxPiece = std::size_t{1} << 30;

} // namespace

// zlib's inflate state and the block of stored bytes it reads from. zlib keeps a pointer to
// the z_stream in its state, so it stays where it was made; inflateEnd runs on every way out.
struct entryStream::inflater {
    z_stream z{};
    std::unique_ptr<std::uint8_t[]> in;
    std::size_t inSize = 0;
    bool ended = false; // the deflate stream's last block is through
    bool ready = false; // inflateInit2 succeeded

    explicit inflater(std::size_t block)
        : in(std::make_unique_for_overwrite<std::uint8_t[]>(block)), inSize(block) {
        ready = inflateInit2(&z, -MAX_WBITS) == Z_OK; // negative: raw deflate
    }
    inflater(const inflater&) = delete;
    inflater& operator=(const inflater&) = delete;
    ~inflater() {
        if (ready) inflateEnd(&z);
    }
};

entryStream::entryStream(const os::readerAt& src, const entryData& d)
    : src_(&src), d_(d), next_(d.offset), left_(d.compressedSize),
      crc_(static_cast<std::uint32_t>(crc32(0, nullptr, 0))) {}
entryStream::entryStream(entryStream&&) noexcept = default;
entryStream& entryStream::operator=(entryStream&&) noexcept = default;
entryStream::~entryStream() = default;

std::expected<entryStream, std::error_code> entryStream::open(const os::readerAt& src,
                                                              const entryData& d) {
    if (d.method != methodStored && d.method != methodDeflated) return std::unexpected(errUnsigned);
    if (d.offset < 0 || d.compressedSize > static_cast<std::uint64_t>(
                                               std::numeric_limits<std::int64_t>::max() - d.offset))
        return std::unexpected(errUnsigned);
    entryStream s(src, d);
    if (d.method == methodDeflated) {
        const auto block = static_cast<std::size_t>(
            std::clamp<std::uint64_t>(d.compressedSize, 1, std::uint64_t{inBlock}));
        s.z_ = std::make_unique<inflater>(block);
        if (!s.z_->ready)
            return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
    }
    return s;
}

std::expected<std::size_t, std::error_code> entryStream::read(void* buf, std::size_t n) {
    if (state_ == state::failed) return std::unexpected(errUnsigned);
    if (state_ == state::finished || n == 0) return 0;
    std::size_t got = 0;
    if (done_ < d_.size) {
        const auto piece = static_cast<std::size_t>(
            std::min<std::uint64_t>({n, d_.size - done_, std::uint64_t{maxPiece}}));
        auto t = take(buf, piece);
        if (!t || *t == 0) { // a read error, damaged data, or data that ends before its size
            state_ = state::failed;
            return std::unexpected(t ? errUnsigned : t.error());
        }
        got = *t;
        crc_ = static_cast<std::uint32_t>(
            crc32(crc_, static_cast<const Bytef*>(buf), static_cast<uInt>(got)));
        done_ += got;
    }
    if (done_ == d_.size) {
        if (auto ec = finish()) {
            state_ = state::failed;
            return std::unexpected(ec);
        }
        state_ = state::finished;
    }
    return got;
}

std::expected<std::size_t, std::error_code> entryStream::take(void* buf, std::size_t n) {
    return d_.method == methodStored ? takeStored(buf, n) : takeDeflated(buf, n);
}

std::expected<std::size_t, std::error_code> entryStream::takeStored(void* buf, std::size_t n) {
    const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(n, left_));
    if (k == 0) return 0;
    auto got = src_->readAt(buf, k, next_);
    if (!got) return std::unexpected(got.error());
    next_ += static_cast<std::int64_t>(*got);
    left_ -= *got;
    return *got; // 0 when the source ends before the stored bytes do
}

// At least one byte of inflated data into buf, or 0 once the deflate stream has ended. The
// stored bytes are read a block at a time, only as the inflater asks for them; once they are
// all read, zlib is still asked on, as it may hold the rest of the stream in its own state.
std::expected<std::size_t, std::error_code> entryStream::takeDeflated(void* buf, std::size_t n) {
    inflater& f = *z_;
    if (f.ended) return 0;
    z_stream& z = f.z;
    z.next_out = static_cast<Bytef*>(buf);
    z.avail_out = static_cast<uInt>(n);
    for (;;) {
        if (z.avail_in == 0 && left_ > 0) {
            const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(left_, f.inSize));
            // A source that ends first (readFullAt's io_error) has lost stored bytes that the
            // entry declares; a failed read passes on as it is.
            if (auto ec = os::readFullAt(*src_, f.in.get(), k, next_))
                return std::unexpected(ec == std::make_error_code(std::errc::io_error) ? errUnsigned
                                                                                       : ec);
            next_ += static_cast<std::int64_t>(k);
            left_ -= k;
            z.next_in = f.in.get();
            z.avail_in = static_cast<uInt>(k);
        }
        const int r = inflate(&z, Z_NO_FLUSH);
        const std::size_t produced = n - z.avail_out;
        if (r == Z_STREAM_END) {
            f.ended = true;
            return produced;
        }
        // Z_BUF_ERROR: no progress is possible. With all stored bytes read, the stream ends
        // (or never ends) beyond them; with input left, it is damaged.
        if (r != Z_OK) return std::unexpected(errUnsigned);
        if (produced > 0) return produced;
    }
}

// The declared size has been handed out: the data must end here and match its CRC-32.
std::error_code entryStream::finish() {
    if (d_.method == methodDeflated) {
        // One more byte of output would be one too many; the deflate stream must end instead,
        // and with it the stored bytes (nothing may trail it).
        std::uint8_t extra = 0;
        auto more = takeDeflated(&extra, 1);
        if (!more) return more.error();
        if (*more != 0 || z_->z.avail_in != 0 || left_ != 0) return errUnsigned;
    } else if (left_ != 0) {
        return errUnsigned; // stored bytes beyond the declared size
    }
    return crc_ == d_.crc ? std::error_code() : errUnsigned;
}

} // namespace package
