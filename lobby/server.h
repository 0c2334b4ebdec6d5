// The loopback HTTP/1.1 server the gate runs under: an IPv4 listener on 127.0.0.1 at a port
// the system chooses, a serve thread that accepts, and a thread for each open connection that
// reads, judges with the gate and answers. The head of each request must arrive within its
// time-out, a kept-alive connection waits only so long for the next request, and writing an
// answer has no deadline; every limit is in one settings value (the defaults are the launcher's).
//
// Every wait of the serve thread and of a connection thread ends for one of three reasons: the
// socket is ready, the step's deadline has passed, or the thread was woken on purpose (its
// connection cut off, or close()); nothing wakes up periodically. At most `cap` connections are
// open at once (fewer for a while after the system ran out of descriptors); a newcomer beyond that
// cuts off the first in evictionOrder (lobby/slot.h), or, when none may be, is closed. A connection
// cut off is over within milliseconds and its thread then serves the next one; the threads stay
// within cap + spareThreads. A peer without the token is never kept alive.
#pragma once

#include "lobby/gate.h"

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

namespace lobby {

// The server's limits. The defaults are the launcher's.
struct serverSettings {
    // A request's whole head, from the connection's start or the next request's first byte.
    std::chrono::milliseconds head{6000};
    // A request's head at most, in bytes: beyond it the request is malformed (400). The page's
    // heads are below 1 KiB; this is what HTTP servers commonly allow.
    std::size_t headBytes = 8 * 1024;
    // A kept-alive connection's wait for the first byte of its next request.
    std::chrono::milliseconds idle{30000};
    // After an answer that ends the connection, what the peer still sends is read this long.
    std::chrono::milliseconds linger{500};
    // A writer whose peer has taken no byte for this long may be cut off for a newcomer at the
    // cap, last in evictionOrder (lobby/slot.h). Below the cap nobody is.
    std::chrono::milliseconds stalled{1000};
    // Open connections at most. Chromium opens up to six connections to one host, so the page
    // never comes near this; it bounds what any other local program can make the launcher hold
    // (threads, descriptors, memory) well below the usual descriptor limit of 1024.
    std::size_t cap = 64;
    // Connection threads beyond the cap: those of connections cut off for newcomers, in the
    // moment until they are free again. The server makes no thread beyond these.
    std::size_t spareThreads = 4;
    // Connection threads kept free for the next connections at most; one more that becomes free
    // ends.
    std::size_t freeThreads = 16;
};

// Two limits that are not settings, because no caller has a reason to choose them; they follow
// from the system, not from what the launcher serves:
// After an accept (or a wake-up for a new thread) failed, the serve thread tries again this much
// later, or as soon as a connection ends and gives its descriptors back: a system out of
// descriptors or handles has none to give sooner, and trying at once would spin a core.
inline constexpr std::chrono::milliseconds acceptPause{20};
// When the system ran out of descriptors, the cap in force goes this many connections below
// those open, so that the rest of the launcher (an import's files, the file chooser, a game
// start) has descriptors left; and it comes back only while this many more can be had.
inline constexpr std::size_t descriptorReserve = 8;

// Named points inside the server's race windows, for tests: each runs on the connection's thread
// at the moment named, and lets a test make the other side of a race happen there. The shipped
// program leaves them empty.
struct serverHooks {
    // A request's head is complete, and the connection has not gone into the gate yet.
    std::function<void()> headComplete{};
    // The connection's run has ended and its socket is still open; its thread is not free yet.
    std::function<void()> connectionEnded{};
    // Its thread has seen that the connection ended cut off (its wake-up is set) and has not
    // taken the wake-up back yet. Runs with the registry's lock held.
    std::function<void()> takingBack{};
};

class server {
  public:
    // Listens on 127.0.0.1:0 (IPv4 only). A cap of 0 is an invalid argument.
    static std::expected<std::unique_ptr<server>, std::error_code>
    listen(const serverSettings& s = {}, serverHooks hooks = {});
    // Closes, and waits until serve() has returned (never for a connection's thread).
    ~server();

    // "127.0.0.1:<port>", the listener's local address.
    std::string address() const;

    // Accepts and serves with the gate until close(); call on the serve thread. Never throws:
    // a connection that cannot be set up is dropped and accepting goes on. Returns once every
    // connection thread has ended, except those inside the gate at close(), which end when the
    // gate returns (a command, when act returns).
    void serve(const gate& g);
    // Closes the listener and every open connection at once, without waiting for a command in
    // progress. Safe to call from any thread, more than once, and before serve(); never throws.
    void close() noexcept;

    // The number of connections whose threads still serve them. A thread that close() cut off
    // while a command ran inside act ends once act returns; the lobby must outlive it.
    std::size_t connections() const;
    // The connection threads not joined yet: serving, free for the next connection, or ending.
    std::size_t threads() const;

  private:
    struct impl;
    explicit server(std::shared_ptr<impl> p);
    std::shared_ptr<impl> p_;
};

} // namespace lobby
