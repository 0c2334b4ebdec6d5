// Reading a source front to back on a thread of its own, a few blocks ahead of the one thread
// that takes the blocks in order, so that the next block is read while the taker works on the
// current one.
//
// The two threads meet on a lock with one condition: on POSIX std::mutex and
// std::condition_variable; on Windows an SRW lock and a condition variable, whose waits stay
// inside the process under Wine too (the POSIX-threads runtime's mutex and condition wait
// through the Wine server there, and cost several times as much).
//
// What one costs in memory: the ring, and a thread. On Linux the thread adds only the stack
// pages it touches. Under Wine any thread adds about 1.3 MiB to the peak working set, and that
// figure stays the same with a 64 KiB stack, whether the thread is made by CreateThread (stack
// size given as a reservation) or by the POSIX-threads runtime. So the cost is Wine's, and the
// thread keeps the default stack.
#pragma once

#include "os/file.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <system_error>

namespace os {

namespace detail {
// What a test may watch of a readAhead as it runs; empty in the program. Each is called with the
// ring's lock held, so it sees the moments in the order they happen, and must not call back into
// the readAhead.
struct readAheadWatch {
    // On the reader's thread: the ring is full after `read` blocks, and the reader rests.
    std::function<void(std::int64_t read)> rests;
    // On the taker's thread: it wakes the resting reader, `given` blocks having been given back.
    std::function<void(std::int64_t given)> wakes;
};
} // namespace detail

class readAhead {
  public:
    // Starts a thread that reads bytes [0, size) of src in blocks of `block` bytes (the last one
    // what remains), each with readFullAt, into a ring of `blocks` blocks (fewer when the source
    // has fewer). Once the ring is full the reader rests until the taker has given back all but
    // two of them (all but one for a ring of two), so that it is woken once for a run of blocks
    // and not for every one. src must outlive the readAhead. Fails with an error value, never an
    // exception: std::errc::not_enough_memory when the ring (or the thread's own state) cannot
    // be had, the system's error when no thread can be started.
    static std::expected<readAhead, std::error_code> start(const readerAt& src, std::int64_t size,
                                                           std::size_t block, std::size_t blocks);
    // The same, watched by a test (detail::readAheadWatch).
    static std::expected<readAhead, std::error_code> start(const readerAt& src, std::int64_t size,
                                                           std::size_t block, std::size_t blocks,
                                                           detail::readAheadWatch watch);

    readAhead(readAhead&&) noexcept;
    readAhead& operator=(readAhead&&) noexcept;
    readAhead(const readAhead&) = delete;
    readAhead& operator=(const readAhead&) = delete;
    // Stops the reader and waits for its thread to end, at any point: no read runs any more
    // when the destructor returns (one in progress is finished first).
    ~readAhead();

    // The next block in order, waiting for it when it has not been read yet: its bytes, an empty
    // span once every block has been taken, or the error of the read that failed (a source that
    // ends early gives std::errc::io_error), after the blocks in front of it. The bytes stay
    // valid until the next call, which gives their place in the ring back to the reader. After
    // an error every further call gives it again.
    std::expected<std::span<const std::uint8_t>, std::error_code> next();

  private:
    struct state;
    explicit readAhead(std::unique_ptr<state> s) noexcept;
    void stop() noexcept;
    std::unique_ptr<state> s_;
};

// The one way the program reads a range front to back: hands every block of [0, n) of src to
// `use`, in order, `block` bytes each (the last one what remains), until `use` answers false.
// When [0, n) holds more than one block, a readAhead of `ahead` blocks reads them on its own
// thread while `use` works on the block before. A single block, or a readAhead that cannot start
// (no thread, or no memory for its ring), is read on this thread instead, into one buffer of at
// most `block` bytes: the blocks and the outcome are the same either way. Gives the first read
// error (a source that ends early gives std::errc::io_error), std::errc::not_enough_memory when
// not even that one buffer can be had, and no error when every block was used or `use` stopped.
std::error_code eachBlock(const readerAt& src, std::int64_t n, std::size_t block, std::size_t ahead,
                          const std::function<bool(std::span<const std::uint8_t>)>& use);

namespace detail {
// eachBlock's inline way on its own, whatever the range, so that a test can take it for a range
// of many blocks as a process that cannot start a thread would.
std::error_code eachBlockInline(const readerAt& src, std::int64_t n, std::size_t block,
                                const std::function<bool(std::span<const std::uint8_t>)>& use);
} // namespace detail

} // namespace os
