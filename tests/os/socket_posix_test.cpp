// A send never raises SIGPIPE: a peer that resets the connection in the middle of an answer
// makes the sends fail with an error value, also where SIGPIPE has its default action, which
// ends the process. (The launcher ignores SIGPIPE in main; the server must not depend on it.)
#include <utility>

#include "os/socket.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Ends the death test's child with a message when a step went wrong.
[[noreturn]] void fail(const char* what, const std::error_code& ec = {}) {
    std::fprintf(stderr, "%s: %s\n", what, ec.message().c_str());
    std::_Exit(1);
}

// The child's run: an answer of a head and a long body sent over an accepted connection whose
// peer reads part of it and resets the connection; the sends go on until the system says the
// connection is gone (EPIPE: the error that comes with SIGPIPE unless a send suppresses it).
void sendIntoAReset() {
    if (std::signal(SIGPIPE, SIG_DFL) == SIG_ERR) fail("SIGPIPE to its default action");
    auto l = os::tcpSocket::listenLoopback();
    if (!l) fail("listen", l.error());
    auto port = l->port();
    if (!port) fail("port", port.error());

    asio::io_context io;
    tcp::socket peer(io);
    peer.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), *port));
    std::expected<os::tcpSocket, std::error_code> ours = std::unexpected(std::error_code());
    for (int i = 0; i < 500 && !(ours = l->accept()); ++i) {
        if (!os::wouldBlock(ours.error())) fail("accept", ours.error());
        std::this_thread::sleep_for(10ms);
    }
    if (!ours) fail("accept", ours.error());

    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 67108864\r\n\r\n";
    const std::vector<char> body(64 * 1024, 'x');
    const os::tcpSocket::piece answer[] = {{head.data(), head.size()}, {body.data(), body.size()}};
    // Fill the way to the peer, until a send would block.
    for (;;) {
        auto sent = ours->send(answer);
        if (!sent && os::wouldBlock(sent.error())) break;
        if (!sent) fail("send before the reset", sent.error());
    }
    // The peer takes the first bytes of the answer, then resets: it closes with unread bytes
    // and without lingering.
    std::vector<char> got(4096);
    asio::read(peer, asio::buffer(got));
    peer.set_option(asio::socket_base::linger(true, 0));
    peer.close();

    // The first send after the reset reports it (ECONNRESET); the next ones find the connection
    // shut and fail with EPIPE. Each of them would raise SIGPIPE without its suppression.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    int failures = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        auto sent = ours->send(answer);
        if (sent || os::wouldBlock(sent.error())) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        ++failures;
        if (sent.error().value() == EPIPE) std::_Exit(0);
        if (failures > 10) fail("the sends fail, but never with EPIPE", sent.error());
    }
    fail("the sends went on after the peer's reset");
}

TEST(sendDeathTest, aResetPeerRaisesNoSigpipe) {
    EXPECT_EXIT(sendIntoAReset(), testing::ExitedWithCode(0), "");
}

} // namespace
