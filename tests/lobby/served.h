// Test helpers for the loopback server: a running server over a test lobby, request texts
// filled in for it, and its answers looked at (through the tests' one client,
// tests/support/loopback.h).
#pragma once

#include <utility>

#include "lobby/lobby.h"
#include "lobby/server.h"
#include "tests/support/fixtures.h"
#include "tests/support/loopback.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace httptest {

using namespace std::chrono_literals;
using loopback::answer;
using loopback::client;

inline constexpr std::string_view token = "0123456789abcdef0123456789abcdef0123456789abcdef";
inline constexpr std::string_view xQuarn = QUARN_XQUARN_VALUE;

// A lobby on a temporary store, served on a real listener by its gate (with the launcher's time
// limits unless others are given, and with the hooks a race test fills).
class served {
  public:
    explicit served(const lobby::serverSettings& settings = {}, lobby::serverHooks hooks = {}) {
        l.u.cache = tmp / "Versionen";
        l.u.pub = fixtures::testPub();
        l.dir = tmp.path();
        l.pick = [] { return std::string(); };
        l.start = [](const std::string&) { return std::error_code(); };
        auto s = lobby::server::listen(settings, std::move(hooks));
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

// A single request on a new connection, and its answer.
inline std::expected<answer, std::error_code> ask(const served& s, std::string_view request,
                                                  bool head = false) {
    return loopback::ask(s.port(), fill(request, s), head);
}

inline std::string header(const answer& a, std::string_view name) {
    auto it = a.find(boost::beast::string_view(name.data(), name.size()));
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
