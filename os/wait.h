// Waiting for one socket with a deadline and a wake-up of its own: a wait ends because the socket
// is ready, because the deadline has passed, or because another thread woke the waiter on
// purpose. Nothing here wakes up periodically, and waking never touches the socket.
//
// Two kinds: a connection's wait, for reading or writing, which its thread may reuse for the next
// connection, and a listener's, for the next connection to accept. On POSIX each is one poll()
// over the socket and an eventfd. On Windows they are two mechanisms: a connection's events are
// selected onto an event object and waited for with a wake-up event; a listener is polled with a
// UDP socket on loopback that wake() sends a datagram to (os/wait_win.cpp says why).
#pragma once

#include "os/socket.h"

#include <chrono>
#include <expected>
#include <memory>
#include <system_error>

namespace os {

using waitClock = std::chrono::steady_clock;
// What a connection's wait is for.
enum class want { read, write };
// How a wait ended.
enum class outcome { ready, timedOut, woken };

class connectionWait {
  public:
    using socket = nativeSocket;
    using clock = waitClock;

    // A wait with its wake-up, for no socket yet. Fails with the system's error when it is out
    // of descriptors or handles; a caller that makes it before it accepts a connection leaves the
    // connection waiting in the listener's queue then, instead of losing it.
    static std::expected<connectionWait, std::error_code> make();
    // From now on the waits are for the connected socket s, which the caller keeps open while it
    // waits, and closes before it watches another. On Windows the socket stays non-blocking from
    // now on.
    std::error_code watch(socket s);

    connectionWait(connectionWait&&) noexcept;
    connectionWait& operator=(connectionWait&&) noexcept;
    ~connectionWait();

    // Waits until the socket is ready for the operation, the deadline has passed
    // (clock::time_point::max(): there is none), or wake() has been called, before this wait or
    // during it. A deadline already past still looks once. Readiness includes the peer's end and
    // errors (the operation then tells which), and may be spurious: the caller tries its
    // operation and waits again when it would block. Woken wins over ready, on both systems:
    // a wait that finds the wake-up set ends woken, whatever else it finds.
    std::expected<outcome, std::error_code> wait(want w, clock::time_point deadline);

    // Ends the wait in progress and every later one with outcome::woken. From any thread, any
    // number of times; the object must not be moved meanwhile.
    void wake() noexcept;
    // Takes back every wake() so far: later waits end woken only after the next one. A wake()
    // that comes meanwhile from another thread may be taken back or not, so a caller takes back
    // only what it knows was made, under the lock its wake()s are made under (the server, once
    // the connection that was cut off has ended).
    void unwake() noexcept;

  private:
    struct handles;
    explicit connectionWait(std::unique_ptr<handles> h) noexcept;
    std::unique_ptr<handles> h_;
};

class listenerWait {
  public:
    using socket = nativeSocket;
    using clock = waitClock;

    // A wait for the non-blocking listening socket s, which the caller keeps open while it
    // waits.
    static std::expected<listenerWait, std::error_code> make(socket s);

    listenerWait(listenerWait&&) noexcept;
    listenerWait& operator=(listenerWait&&) noexcept;
    ~listenerWait();

    // Waits until a connection may be accepted (ready, possibly spuriously: the caller accepts
    // until it would block), the deadline has passed, or wake() has been called, before this
    // wait or during it. Woken wins over ready.
    std::expected<outcome, std::error_code> wait(clock::time_point deadline);
    // Ends the wait in progress and every later one with outcome::woken; from any thread.
    void wake() noexcept;

  private:
    struct handles;
    explicit listenerWait(std::unique_ptr<handles> h) noexcept;
    std::unique_ptr<handles> h_;
};

} // namespace os
