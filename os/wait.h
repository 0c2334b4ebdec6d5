// Waiting for one socket with a deadline and a wake-up of its own: a wait ends because the socket
// is ready for the operation, because the deadline has passed, or because another thread woke the
// waiter on purpose. Nothing here wakes up periodically, and waking never touches the socket.
//
// On POSIX one poll() over the socket and an eventfd. On Windows a connection's events are
// selected onto an event object and waited for with a wake-up event; a listener is polled with
// a UDP socket on loopback that wake() sends a datagram to (os/wait_win.cpp says why).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <system_error>

namespace os {

class socketWait {
  public:
#ifdef _WIN32
    using socket = std::uintptr_t; // SOCKET
#else
    using socket = int;
#endif
    using clock = std::chrono::steady_clock;
    enum class want { read, write };
    enum class outcome { ready, timedOut, woken };

    // A wait with its wake-up, for no socket yet. Fails with the system's error when it is out
    // of descriptors or handles; a caller that makes it before it accepts a connection leaves the
    // connection waiting in the listener's queue then, instead of losing it.
    static std::expected<socketWait, std::error_code> make();
    // From now on the waits are for the connected socket s, which the caller keeps open while it
    // waits, and closes before it watches another. On Windows the socket stays non-blocking from
    // now on.
    std::error_code watch(socket s);
    // The same for a listening socket (on Windows it is waited for another way).
    std::error_code watchListener(socket s);

    socketWait(socketWait&&) noexcept;
    socketWait& operator=(socketWait&&) noexcept;
    ~socketWait();

    // Waits until the socket is ready for the operation, the deadline has passed
    // (clock::time_point::max(): there is none), or wake() has been called, before this wait or
    // during it. A deadline already past still looks once. Readiness includes the peer's end and
    // errors (the operation then tells which), and may be spurious: the caller tries its
    // operation and waits again when it would block. Woken wins over ready.
    std::expected<outcome, std::error_code> wait(want w, clock::time_point deadline);

    // Ends the wait in progress and every later one with outcome::woken. From any thread, any
    // number of times; the object must not be moved meanwhile.
    void wake() noexcept;
    // Takes back every wake() so far: later waits end woken only after the next one. The caller
    // makes sure that no wake() meant for what it has done so far comes after this.
    void unwake() noexcept;

  private:
    struct handles;
    explicit socketWait(std::unique_ptr<handles> h) noexcept;
    std::unique_ptr<handles> h_;
};

} // namespace os
