// The reader ahead of its taker: a ring of blocks, counted from the start of the source, and a
// thread that fills it in order while the taker empties it in order.
#include "os/readahead.h"
#include "os/readahead_detail.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <thread>

namespace os {

namespace {

// Blocks of `block` bytes that [0, size) is cut into; neither may be below 1.
std::int64_t blocksIn(std::int64_t size, std::size_t block) {
    const auto n = static_cast<std::uint64_t>(size), b = static_cast<std::uint64_t>(block);
    return static_cast<std::int64_t>(n / b + (n % b != 0));
}

// Blocks in the ring: as many as asked, at least two, at most the source's.
std::size_t slotsFor(std::int64_t count, std::size_t blocks) {
    const auto asked = static_cast<std::uint64_t>(std::max<std::size_t>(2, blocks));
    return static_cast<std::size_t>(std::min(asked, static_cast<std::uint64_t>(count)));
}

// The ring's bytes, or null when they cannot be had: more than an object may span, or refused.
std::unique_ptr<std::uint8_t[]> ringOf(std::size_t slots, std::size_t block) {
    constexpr auto most = static_cast<std::size_t>(PTRDIFF_MAX);
    if (slots > 0 && block > most / slots) return nullptr;
    return std::unique_ptr<std::uint8_t[]>(new (std::nothrow) std::uint8_t[slots * block]);
}

} // namespace

struct readAhead::state {
    state(const readerAt& source, std::int64_t bytes, std::size_t blockBytes, std::size_t blocks,
          detail::readAheadWatch watched)
        : src(source), size(bytes), block(blockBytes), count(blocksIn(bytes, blockBytes)),
          slots(slotsFor(count, blocks)), refill(slots > 2 ? slots - 2 : 1),
          ring(ringOf(slots, block)), watch(std::move(watched)) {}

    const readerAt& src;
    const std::int64_t size;
    const std::size_t block;
    const std::int64_t count;                   // blocks in the source
    const std::size_t slots;                    // blocks in the ring
    const std::size_t refill;                   // free blocks a resting reader waits for
    const std::unique_ptr<std::uint8_t[]> ring; // null when it could not be had
    const detail::readAheadWatch watch;
    detail::monitor m;

    // Guarded by m.
    std::int64_t read = 0;  // blocks read
    std::int64_t given = 0; // blocks the taker has given back
    std::error_code failed; // the error of block `read`; the reader has ended
    bool readerRests = false;
    bool takerWaits = false;
    bool stopping = false;

    // The taker's alone.
    std::int64_t taken = 0; // blocks handed out

    std::thread thread;

    std::size_t freeSlots() const { return slots - static_cast<std::size_t>(read - given); }
    std::uint8_t* slotOf(std::int64_t b) const {
        return ring.get() + static_cast<std::size_t>(b % static_cast<std::int64_t>(slots)) * block;
    }
    std::size_t lengthOf(std::int64_t b) const {
        const std::int64_t off = b * static_cast<std::int64_t>(block);
        return static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(block), size - off));
    }

    void run() noexcept;
};

// The reader's thread. The lock is held only to look at and move the counters, never during a
// read; the taker is woken only when it waits.
void readAhead::state::run() noexcept {
    for (std::int64_t b = 0; b < count; ++b) {
        m.lock();
        if (freeSlots() == 0) {
            readerRests = true;
            if (watch.rests) watch.rests(read);
            while (!stopping && freeSlots() < refill)
                m.wait();
            readerRests = false;
        }
        const bool stop = stopping;
        m.unlock();
        if (stop) return;

        const auto ec =
            readFullAt(src, slotOf(b), lengthOf(b), b * static_cast<std::int64_t>(block));
        m.lock();
        if (ec)
            failed = ec;
        else
            ++read;
        const bool wake = takerWaits;
        m.unlock();
        if (wake) m.wakeAll();
        if (ec) return;
    }
}

std::expected<readAhead, std::error_code> readAhead::start(const readerAt& src, std::int64_t size,
                                                           std::size_t block, std::size_t blocks) {
    return start(src, size, block, blocks, {});
}

std::expected<readAhead, std::error_code> readAhead::start(const readerAt& src, std::int64_t size,
                                                           std::size_t block, std::size_t blocks,
                                                           detail::readAheadWatch watch) {
    // Everything that allocates is in here: the state, its monitor, the ring, the thread.
    try {
        auto s = std::make_unique<state>(src, std::max<std::int64_t>(size, 0),
                                         std::max<std::size_t>(block, 1), blocks, std::move(watch));
        if (!s->ring) return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
        s->thread = std::thread([p = s.get()] { p->run(); });
        return readAhead(std::move(s));
    } catch (const std::system_error& e) {
        return std::unexpected(e.code());
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
    }
}

readAhead::readAhead(std::unique_ptr<state> s) noexcept : s_(std::move(s)) {}
readAhead::readAhead(readAhead&&) noexcept = default;

readAhead& readAhead::operator=(readAhead&& o) noexcept {
    if (this != &o) {
        stop();
        s_ = std::move(o.s_);
    }
    return *this;
}

readAhead::~readAhead() {
    stop();
}

void readAhead::stop() noexcept {
    if (!s_) return;
    s_->m.lock();
    s_->stopping = true;
    s_->m.unlock();
    s_->m.wakeAll();
    s_->thread.join();
    s_.reset();
}

std::expected<std::span<const std::uint8_t>, std::error_code> readAhead::next() {
    state& s = *s_;
    s.m.lock();
    // The block handed out last is done with: its place is the reader's again.
    bool wakeReader = false;
    if (s.taken > s.given) {
        ++s.given;
        wakeReader = s.readerRests && s.freeSlots() >= s.refill;
        if (wakeReader && s.watch.wakes) s.watch.wakes(s.given);
    }
    if (s.taken < s.count && s.read == s.taken && !s.failed) {
        if (wakeReader) s.m.wakeAll(); // before this thread waits in turn
        wakeReader = false;
        s.takerWaits = true;
        while (s.read == s.taken && !s.failed)
            s.m.wait();
        s.takerWaits = false;
    }
    std::expected<std::span<const std::uint8_t>, std::error_code> out;
    if (s.taken == s.count)
        out = std::span<const std::uint8_t>();
    else if (s.read == s.taken)
        out = std::unexpected(s.failed);
    else {
        out = std::span<const std::uint8_t>(s.slotOf(s.taken), s.lengthOf(s.taken));
        ++s.taken;
    }
    s.m.unlock();
    if (wakeReader) s.m.wakeAll();
    return out;
}

namespace detail {

std::error_code eachBlockInline(const readerAt& src, std::int64_t n, std::size_t block,
                                const std::function<bool(std::span<const std::uint8_t>)>& use) {
    block = std::max<std::size_t>(block, 1);
    if (n <= 0) return {};
    // One buffer, each block read into it and used before the next is read.
    const auto bytes = static_cast<std::size_t>(std::min<std::uint64_t>(block, n));
    const std::unique_ptr<std::uint8_t[]> buf(new (std::nothrow) std::uint8_t[bytes]);
    if (!buf) return std::make_error_code(std::errc::not_enough_memory);
    for (std::int64_t off = 0; off < n;) {
        const auto want = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(bytes), n - off));
        if (auto ec = readFullAt(src, buf.get(), want, off)) return ec;
        if (!use(std::span<const std::uint8_t>(buf.get(), want))) return {};
        off += static_cast<std::int64_t>(want);
    }
    return {};
}

} // namespace detail

std::error_code eachBlock(const readerAt& src, std::int64_t n, std::size_t block, std::size_t ahead,
                          const std::function<bool(std::span<const std::uint8_t>)>& use) {
    if (n > 0 && static_cast<std::uint64_t>(n) > std::max<std::size_t>(block, 1)) {
        if (auto r = readAhead::start(src, n, block, ahead)) {
            for (;;) {
                auto b = r->next();
                if (!b) return b.error();
                if (b->empty() || !use(*b)) return {};
            }
        }
    }
    return detail::eachBlockInline(src, n, block, use);
}

} // namespace os
