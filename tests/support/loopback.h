// The one HTTP client of the tests and benchmarks for a server on 127.0.0.1: a connection that
// sends exact bytes and reads one answer at a time (its head and its body, framed as the server
// frames it), every wait with a limit so that a fault never hangs a test. For peers that need
// raw bytes (pipelined, trickled, never read) it also offers the socket's own operations: a send
// and a receive that never wait, and a wait for any of many connections to have something.
//
// The sockets are close-on-exec (a launcher that a test starts inherits none of them). A connect
// waits at most its limit; after it the sockets do not block, and every wait is a poll with the
// time left.
#pragma once

#include "os/socket.h"

// GCC 12 sees Beast's response parser use an optional before it is set (it is not).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#pragma GCC diagnostic pop

#include <chrono>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace loopback {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;
using answer = boost::beast::http::response<boost::beast::http::string_body>;
using native = os::nativeSocket;

struct options {
    int receiveBuffer = 0; // SO_RCVBUF in bytes, set before connecting; 0 keeps the system's
};

// Besides the system's errors: std::errc::timed_out when a limit passed, and
// std::errc::connection_aborted when the server ended the connection (closed or reset it)
// before any byte of the answer came: the case in which a browser sends its request again.
class client {
  public:
    // A socket not connected yet: connecting it later takes no further descriptor.
    static std::expected<client, std::error_code> make(const options& o = {});
    // A socket connected to 127.0.0.1:port within the limit.
    static std::expected<client, std::error_code> connect(int port, const options& o = {},
                                                          clock::duration limit = 5s);
    // The same, for tests that hold clients as values: throws std::system_error when it fails.
    explicit client(int port, const options& o = {});

    client(client&& o) noexcept;
    client& operator=(client&& o) noexcept;
    client(const client&) = delete;
    client& operator=(const client&) = delete;
    ~client() { close(); }

    // Connects the socket made by make() to 127.0.0.1:port within the limit.
    std::error_code connectTo(int port, clock::duration limit = 5s);

    // Sends all the bytes within the limit; false when the server has closed the connection or
    // the time ran out.
    bool send(std::string_view bytes, clock::duration limit = 5s);
    // Reads one answer (for a HEAD request: without a body) within the limit. Bytes after it
    // stay for the next read.
    std::expected<answer, std::error_code> read(bool head = false, clock::duration limit = 10s);
    // Waits for the server to end the connection: true on its end (or a reset) within the
    // limit; false when bytes come first (they stay for the next read) or the limit passes.
    bool closedWithin(clock::duration limit);

    // What of the bytes the socket takes now, without waiting (a would-block error: none).
    std::expected<std::size_t, std::error_code> trySend(std::string_view bytes);
    // What has come, up to into.size() bytes, without waiting; 0 once the server has ended the
    // connection, or reset it (a would-block error: nothing yet). Bytes kept from an earlier
    // read come first.
    std::expected<std::size_t, std::error_code> tryReceive(std::span<char> into);

    native handle() const { return s_; }
    bool isOpen() const { return open_; }
    void close() noexcept;

  private:
    struct adopt {};
    client(adopt, native s) : s_(s), open_(true) {}
    // Waits until the socket can be written (or read), at most until the deadline.
    std::error_code waitUntil(bool write, clock::time_point deadline) const;
    // Receives what has come into in_ within the deadline; 0 at the end of the stream.
    std::expected<std::size_t, std::error_code> receiveMore(clock::time_point deadline);

    native s_{};
    bool open_ = false;
    std::string in_; // received, not yet read
};

// Waits at most the limit until one of the sockets has something to read (bytes, its end or
// an error); for each whether it has. Spurious readiness is possible: the receive tells.
std::vector<bool> readable(std::span<const native> sockets, clock::duration limit);

// One request on a new connection, and its answer.
std::expected<answer, std::error_code> ask(int port, std::string_view request, bool head = false);
// A GET of the path with the Host header, on a new connection that the answer ends.
std::expected<answer, std::error_code> get(int port, std::string_view path, std::string_view host);
// The answer's status, or -1 when there is none.
int statusOf(const std::expected<answer, std::error_code>& a);

} // namespace loopback
