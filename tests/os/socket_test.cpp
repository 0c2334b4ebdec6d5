// The server's listener is reachable at 127.0.0.1 alone: a connection to its port at another
// address of this machine is refused, as it would be to a listener on every interface not.
#include <utility>

#include "os/socket.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Connects to the address and port; the error, none once connected (the connection then ends).
boost::system::error_code connectTo(asio::io_context& io, const asio::ip::address_v4& address,
                                    std::uint16_t port) {
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(address, port), ec);
    return ec;
}

// Whether this machine takes connections at the address: a listener of our own bound there
// can be reached.
bool reachable(asio::io_context& io, const asio::ip::address_v4& address) {
    boost::system::error_code ec;
    tcp::acceptor a(io);
    a.open(tcp::v4(), ec);
    if (!ec) a.bind(tcp::endpoint(address, 0), ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    return !ec && !connectTo(io, address, a.local_endpoint().port());
}

// The address this machine sends from towards the wider network (a UDP socket connected to an
// address of the documentation range sends nothing), when it has one other than loopback.
std::vector<asio::ip::address_v4> interfaceAddress(asio::io_context& io) {
    boost::system::error_code ec;
    asio::ip::udp::socket u(io);
    u.connect(asio::ip::udp::endpoint(asio::ip::make_address_v4("198.51.100.1"), 9), ec);
    if (ec) return {};
    const auto local = u.local_endpoint(ec);
    if (ec || !local.address().is_v4()) return {};
    const asio::ip::address_v4 a = local.address().to_v4();
    if (a.is_loopback() || a.is_unspecified()) return {};
    return {a};
}

TEST(listenLoopback, refusesEveryOtherAddressOfThisMachine) {
    auto l = os::tcpSocket::listenLoopback();
    ASSERT_TRUE(l) << l.error().message();
    auto port = l->port();
    ASSERT_TRUE(port) << port.error().message();

    asio::io_context io;
    // The connection waits in the listener's queue: nothing needs to accept it.
    EXPECT_FALSE(connectTo(io, asio::ip::make_address_v4("127.0.0.1"), *port))
        << "the listener cannot be reached at 127.0.0.1";

    // 127.0.0.2 is loopback as well (the whole of 127/8 on Linux and Windows, and through Wine),
    // but not the address the listener is bound to; the interface address is another way in.
    std::vector<asio::ip::address_v4> others = {asio::ip::make_address_v4("127.0.0.2")};
    for (const auto& a : interfaceAddress(io))
        others.push_back(a);
    std::string notTried;
    int tried = 0;
    for (const asio::ip::address_v4& a : others) {
        SCOPED_TRACE(a.to_string());
        if (!reachable(io, a)) {
            notTried += " " + a.to_string();
            continue;
        }
        ++tried;
        const boost::system::error_code ec = connectTo(io, a, *port);
        EXPECT_EQ(ec, asio::error::connection_refused)
            << (ec ? ec.message() : "connected: the listener takes connections beyond 127.0.0.1");
    }
    if (tried == 0)
        GTEST_SKIP() << "this machine takes no connections at another address of its own"
                     << notTried << ", so a listener on every interface cannot be told apart";
    if (!notTried.empty()) std::printf("not reachable here, not tried:%s\n", notTried.c_str());
}

} // namespace
