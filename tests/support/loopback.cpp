// The loopback client's connections and answers: connecting, sending and reading with limits
// over the socket calls of loopback_socket.h, answers parsed by Beast's response parser.
#include "tests/support/loopback.h"

#include "os/socket.h"
#include "tests/support/loopback_socket.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#pragma GCC diagnostic pop

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>

namespace loopback {

namespace http = boost::beast::http;

namespace {

std::error_code timedOut() {
    return std::make_error_code(std::errc::timed_out);
}

// The time left until the deadline as a poll's timeout: whole milliseconds, rounded up so that a
// wait never ends before its deadline.
int msUntil(clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60'000));
}

} // namespace

std::expected<client, std::error_code> client::make(const options& o) {
    auto s = sys::open(o);
    if (!s) return std::unexpected(s.error());
    return client(adopt{}, *s);
}

std::expected<client, std::error_code> client::connect(int port, const options& o,
                                                       clock::duration limit) {
    auto c = make(o);
    if (!c) return c;
    if (const auto ec = c->connectTo(port, limit)) return std::unexpected(ec);
    return c;
}

client::client(int port, const options& o) {
    auto c = connect(port, o);
    if (!c) throw std::system_error(c.error(), "connect");
    *this = std::move(*c);
}

client::client(client&& o) noexcept
    : s_(o.s_), open_(std::exchange(o.open_, false)), in_(std::move(o.in_)) {}

client& client::operator=(client&& o) noexcept {
    if (this != &o) {
        close();
        s_ = o.s_;
        open_ = std::exchange(o.open_, false);
        in_ = std::move(o.in_);
    }
    return *this;
}

void client::close() noexcept {
    if (open_) sys::close(s_);
    open_ = false;
    in_.clear();
}

std::error_code client::waitUntil(bool write, clock::time_point deadline) const {
    std::vector<bool> marks;
    for (;;) {
        const int ms = msUntil(deadline);
        if (const auto ec = sys::ready(std::span(&s_, 1), write, ms, marks)) return ec;
        if (marks[0]) return {};
        if (ms == 0) return timedOut();
    }
}

std::error_code client::connectTo(int port, clock::duration limit) {
    return sys::connect(s_, port, limit);
}

std::expected<std::size_t, std::error_code> client::trySend(std::string_view bytes) {
    return sys::send(s_, bytes.data(), bytes.size());
}

bool client::send(std::string_view bytes, clock::duration limit) {
    const auto deadline = clock::now() + limit;
    while (!bytes.empty()) {
        const auto n = trySend(bytes);
        if (n) {
            bytes.remove_prefix(*n);
        } else if (!os::wouldBlock(n.error()) || waitUntil(true, deadline)) {
            return false;
        }
    }
    return true;
}

std::expected<std::size_t, std::error_code> client::tryReceive(std::span<char> into) {
    if (!in_.empty()) {
        const std::size_t n = std::min(into.size(), in_.size());
        std::memcpy(into.data(), in_.data(), n);
        in_.erase(0, n);
        return n;
    }
    return sys::receive(s_, into.data(), into.size());
}

std::expected<std::size_t, std::error_code> client::receiveMore(clock::time_point deadline) {
    char buf[65536];
    for (;;) {
        const auto n = sys::receive(s_, buf, sizeof buf);
        if (n) {
            in_.append(buf, *n);
            return *n;
        }
        if (!os::wouldBlock(n.error())) return n;
        if (const auto ec = waitUntil(false, deadline)) return std::unexpected(ec);
    }
}

std::expected<answer, std::error_code> client::read(bool head, clock::duration limit) {
    const auto deadline = clock::now() + limit;
    http::response_parser<http::string_body> p;
    p.body_limit(std::numeric_limits<std::uint64_t>::max());
    p.skip(head);
    p.eager(true);
    for (;;) {
        boost::system::error_code ec;
        while (!in_.empty() && !p.is_done()) {
            const std::size_t used = p.put(boost::asio::buffer(in_), ec);
            in_.erase(0, used);
            if (ec == http::error::need_more) break;
            if (ec) return std::unexpected(std::error_code(ec));
            if (used == 0) break;
        }
        if (p.is_done()) return p.release();
        const auto n = receiveMore(deadline);
        if (n && *n > 0) continue;
        if (!n) return std::unexpected(n.error());
        // The server ended the connection: the end of an answer whose body runs to the end,
        // or of one cut short, or none came at all.
        if (!p.got_some())
            return std::unexpected(std::make_error_code(std::errc::connection_aborted));
        p.put_eof(ec);
        if (ec || !p.is_done())
            return std::unexpected(std::error_code(ec ? ec : http::error::partial_message));
        return p.release();
    }
}

bool client::closedWithin(clock::duration limit) {
    if (!in_.empty()) return false;
    const auto deadline = clock::now() + limit;
    if (waitUntil(false, deadline)) return false;
    char buf[64];
    const auto n = sys::receive(s_, buf, sizeof buf);
    if (n && *n > 0) in_.append(buf, *n);
    return n && *n == 0;
}

std::vector<bool> readable(std::span<const native> sockets, clock::duration limit) {
    std::vector<bool> marks(sockets.size(), false);
    if (sockets.empty()) {
        std::this_thread::sleep_for(limit);
    } else {
        (void)sys::ready(sockets, false, msUntil(clock::now() + limit), marks);
    }
    return marks;
}

std::expected<answer, std::error_code> ask(int port, std::string_view request, bool head) {
    auto c = client::connect(port);
    if (!c) return std::unexpected(c.error());
    if (!c->send(request))
        return std::unexpected(std::make_error_code(std::errc::connection_aborted));
    return c->read(head);
}

std::expected<answer, std::error_code> get(int port, std::string_view path, std::string_view host) {
    return ask(port, "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + std::string(host) +
                         "\r\nConnection: close\r\n\r\n");
}

int statusOf(const std::expected<answer, std::error_code>& a) {
    return a ? static_cast<int>(a->result_int()) : -1;
}

} // namespace loopback
