// Test helpers for the loopback server: a running server over a test lobby, and a raw client
// that sends exact bytes and reads answers with deadlines, so a fault never hangs a test.
#pragma once

#include <utility>

#include "lobby/lobby.h"
#include "lobby/server.h"
#include "tests/support/fixtures.h"

// GCC 12 sees Beast's response parser use an optional before it is set (it is not).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#pragma GCC diagnostic pop

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace httptest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using answer = http::response<http::string_body>;

inline constexpr std::string_view token = "0123456789abcdef0123456789abcdef0123456789abcdef";
inline constexpr std::string_view xQuarn = QUARN_XQUARN_VALUE;

// A lobby on a temporary store, served on a real listener by its gate (with the launcher's time
// limits unless others are given).
class served {
  public:
    explicit served(const lobby::serverSettings& settings = {}) {
        l.u.cache = tmp / "Versionen";
        l.u.pub = fixtures::testPub();
        l.dir = tmp.path();
        l.pick = [] { return std::string(); };
        l.start = [](const std::string&) { return std::error_code(); };
        auto s = lobby::server::listen(settings);
        if (!s) throw std::system_error(s.error(), "listen");
        srv = std::move(*s);
        address = srv->address();
        prefix = "/" + std::string(token) + "/";
        thread = std::thread([this, g = l.handler(address, std::string(token))] { srv->serve(g); });
    }
    ~served() { stop(); }
    served(const served&) = delete;
    served& operator=(const served&) = delete;

    // Closes the server and waits for every connection thread: the lobby outlives them all.
    void stop() {
        if (!srv) return;
        srv->close();
        if (thread.joinable()) thread.join();
        for (int i = 0; i < 2000 && srv->connections() > 0; ++i)
            std::this_thread::sleep_for(5ms);
        EXPECT_EQ(srv->connections(), 0u) << "a connection thread did not end";
        srv.reset();
    }

    std::uint16_t port() const {
        return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
    }

    fixtures::tempDir tmp;
    lobby::lobby l;
    std::unique_ptr<lobby::server> srv;
    std::string address, prefix;
    std::thread thread;
};

// Fills in a request text: {A} the address, {P} the prefix, {T} the token, {N} the port,
// {X} the X-Quarn value and {Y} a wrong one.
inline std::string fill(std::string_view text, const served& s) {
    std::string wrong(xQuarn);
    wrong.back() = wrong.back() == 'q' ? 'r' : 'q';
    const std::pair<std::string_view, std::string> marks[] = {
        {"{A}", s.address},           {"{P}", s.prefix},
        {"{T}", std::string(token)},  {"{N}", std::to_string(s.port())},
        {"{X}", std::string(xQuarn)}, {"{Y}", wrong}};
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        bool marked = false;
        for (const auto& [mark, value] : marks) {
            if (text.substr(i, mark.size()) == mark) {
                out += value;
                i += mark.size();
                marked = true;
                break;
            }
        }
        if (!marked) out += text[i++];
    }
    return out;
}

// One client connection that speaks raw bytes. Every wait has a limit; a wait that runs out
// cancels its operation and leaves the connection open.
class client {
  public:
    explicit client(std::uint16_t port) : socket_(ioc_) {
        beast::error_code ec;
        within(5s, [&](bool& done) {
            socket_.async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port),
                                  [&](beast::error_code e) { ec = e, done = true; });
        });
        if (ec) throw std::system_error(ec.value(), std::system_category(), "connect");
    }

    // Sends the bytes; false when the server has closed the connection.
    bool send(std::string_view bytes) {
        beast::error_code ec;
        const bool done = within(5s, [&](bool& d) {
            asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                              [&](beast::error_code e, std::size_t) { ec = e, d = true; });
        });
        return done && !ec;
    }

    // Reads one answer (for a HEAD request: without a body); nothing on a close or time-out.
    std::optional<answer> read(bool head = false, std::chrono::seconds limit = 10s) {
        http::response_parser<http::string_body> p;
        p.body_limit(std::numeric_limits<std::uint64_t>::max());
        p.skip(head);
        beast::error_code ec;
        const bool done = within(limit, [&](bool& d) {
            http::async_read(socket_, buf_, p,
                             [&](beast::error_code e, std::size_t) { ec = e, d = true; });
        });
        if (!done || ec) return std::nullopt;
        return p.release();
    }

    // Waits for the server to close the connection: true on end of stream (or reset) within
    // the limit, false when bytes arrive or the limit passes first.
    bool closedWithin(std::chrono::milliseconds limit) {
        if (buf_.size() > 0) return false;
        beast::error_code ec;
        std::size_t n = 0;
        const bool done = within(limit, [&](bool& d) {
            socket_.async_read_some(buf_.prepare(64), [&](beast::error_code e, std::size_t k) {
                ec = e, n = k, d = true;
            });
        });
        buf_.commit(n);
        return done && (ec == asio::error::eof || ec == asio::error::connection_reset);
    }

  private:
    // Starts one operation and runs it for at most the limit; true when it completed in time.
    template <class Start> bool within(std::chrono::milliseconds limit, Start start) {
        bool done = false;
        start(done);
        ioc_.restart();
        ioc_.run_for(limit);
        if (done) return true;
        beast::error_code ec;
        socket_.cancel(ec);
        ioc_.restart();
        ioc_.run();
        return false;
    }

    asio::io_context ioc_;
    tcp::socket socket_;
    beast::flat_buffer buf_;
};

// A single request on a new connection, and its answer.
inline std::optional<answer> ask(const served& s, std::string_view request, bool head = false) {
    client c(s.port());
    if (!c.send(fill(request, s))) return std::nullopt;
    return c.read(head);
}

inline std::string header(const answer& a, std::string_view name) {
    auto it = a.find(beast::string_view(name.data(), name.size()));
    return it == a.end() ? std::string("(none)") : std::string(it->value());
}

// The five security headers, Cache-Control only where the answer should carry it.
inline void expectSecurityHeaders(const answer& a, bool cacheControl) {
    EXPECT_EQ(header(a, "Referrer-Policy"), "no-referrer");
    EXPECT_EQ(header(a, "X-Frame-Options"), "DENY");
    EXPECT_EQ(header(a, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(header(a, "Cache-Control"), cacheControl ? "no-store" : "(none)");
    EXPECT_EQ(header(a, "Content-Security-Policy"),
              "default-src 'none'; script-src 'self'; style-src 'self'; media-src 'self'; "
              "font-src 'self'; img-src 'self'; connect-src 'self'; object-src 'none'; "
              "frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
    for (auto name : {"Referrer-Policy", "X-Frame-Options", "X-Content-Type-Options",
                      "Content-Security-Policy"})
        EXPECT_EQ(a.count(name), 1u) << name;
}

} // namespace httptest
