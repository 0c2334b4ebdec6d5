// The loopback HTTP/1.1 server the gate runs under: an IPv4 listener on 127.0.0.1 at a port
// the system chooses, a serve thread that accepts, and one thread per connection that reads,
// judges with the gate and answers. The head of each request must arrive within 6 s, a
// kept-alive connection waits at most 30 s for the next request, and writing an answer has no
// deadline.
//
// A connection costs its socket and its thread, nothing more; at most maxConnections are open
// at once (fewer when the system runs out of descriptors), and a newcomer beyond that closes
// the one that has waited longest for its next request. A peer without the token is never
// kept alive.
#pragma once

#include "lobby/gate.h"

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <system_error>

namespace lobby {

class server {
  public:
    // Open connections at most. Chromium opens up to six connections to one host, so the page
    // never comes near this; it bounds what any other local program can make the launcher hold
    // (threads, descriptors, memory) well below the usual descriptor limit of 1024.
    static constexpr std::size_t maxConnections = 64;
    // Connection threads at most: a connection cut off to make room keeps its thread until the
    // thread notices, within a fraction of a second, and counts here until then.
    static constexpr std::size_t maxThreads = 2 * maxConnections;

    // Listens on 127.0.0.1:0 (IPv4 only).
    static std::expected<std::unique_ptr<server>, std::error_code> listen();
    // Closes, and waits until serve() has returned (never for a connection's thread).
    ~server();

    // "127.0.0.1:<port>", the listener's local address.
    std::string address() const;

    // Accepts and serves with the gate until close(); call on the serve thread. Never throws:
    // a connection that cannot be set up is dropped and accepting goes on.
    void serve(const gate& g);
    // Closes the listener and every open connection at once, without waiting for a command in
    // progress. Safe to call from any thread, more than once, and before serve(); never throws.
    void close() noexcept;

    // The number of connections whose threads still run. A thread that close() cut off while a
    // command ran inside act ends once act returns; the lobby must outlive it.
    std::size_t connections() const;

  private:
    struct impl;
    explicit server(std::shared_ptr<impl> p);
    std::shared_ptr<impl> p_;
};

} // namespace lobby
