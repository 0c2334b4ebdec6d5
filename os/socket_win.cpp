// The server's sockets on Windows: plain Winsock calls (accept, recv, WSASend over the pieces).
// No completion port: under Wine, accepting and closing a socket that is tied to one took about
// three times as long. No AcceptEx either: under Wine 8 a socket accepted either way has each
// recv and send fetch its descriptor from the Wine server, and a ping-pong was no faster.
#include "os/lasterror.h"
#include "os/socket.h"
#include "os/socket_detail.h"
#include "os/winsock_win.h"

#include <winsock2.h>

#include <windows.h>

#include <algorithm>

namespace os {

namespace {

bool nonBlocking(SOCKET s) {
    u_long on = 1;
    return ::ioctlsocket(s, FIONBIO, &on) == 0;
}

} // namespace

void socketTraits::release(nativeSocket s) {
    (void)::closesocket(static_cast<SOCKET>(s));
}

std::expected<tcpSocket, std::error_code> tcpSocket::listenLoopback() {
    if (!winsockStarted()) return std::unexpected(lastError());
    tcpSocket l(static_cast<native>(
        ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT)));
    if (!l.isOpen()) return std::unexpected(lastError());
    const auto s = static_cast<SOCKET>(l.handle());
    const sockaddr_in at = detail::loopback();
    if (::bind(s, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(s, SOMAXCONN) != 0 || !nonBlocking(s))
        return std::unexpected(lastError());
    return l;
}

std::expected<std::uint16_t, std::error_code> tcpSocket::port() const {
    sockaddr_in at{};
    int size = sizeof at;
    if (::getsockname(static_cast<SOCKET>(handle()), reinterpret_cast<sockaddr*>(&at), &size) != 0)
        return std::unexpected(lastError());
    return ntohs(at.sin_port);
}

std::expected<tcpSocket, std::error_code> tcpSocket::accept() const {
    for (;;) {
        // Non-blocking once it is watched (WSAEventSelect makes it so): one call less here, on
        // the serve thread, where under Wine every call waits its turn at the Wine server.
        tcpSocket c(static_cast<native>(::accept(static_cast<SOCKET>(handle()), nullptr, nullptr)));
        if (c.isOpen()) return c;
        // A connection that the peer reset before it was accepted: the next one.
        if (::WSAGetLastError() != WSAECONNRESET) return std::unexpected(lastError());
    }
}

std::expected<std::size_t, std::error_code> tcpSocket::receive(void* buf, std::size_t n) const {
    const int len = static_cast<int>(std::min<std::size_t>(n, 0x7fffffff));
    const int got = ::recv(static_cast<SOCKET>(handle()), static_cast<char*>(buf), len, 0);
    if (got == SOCKET_ERROR) return std::unexpected(lastError());
    return static_cast<std::size_t>(got);
}

std::expected<std::size_t, std::error_code> tcpSocket::send(std::span<const piece> pieces) const {
    WSABUF bufs[16];
    const std::size_t n = std::min(pieces.size(), std::size(bufs));
    for (std::size_t i = 0; i < n; ++i)
        bufs[i] = {static_cast<ULONG>(std::min<std::size_t>(pieces[i].size, 0x7fffffff)),
                   static_cast<char*>(const_cast<void*>(pieces[i].data))};
    DWORD sent = 0;
    if (::WSASend(static_cast<SOCKET>(handle()), bufs, static_cast<DWORD>(n), &sent, 0, nullptr,
                  nullptr) == SOCKET_ERROR)
        return std::unexpected(lastError());
    return static_cast<std::size_t>(sent);
}

std::error_code tcpSocket::shutdownSend() const {
    return ::shutdown(static_cast<SOCKET>(handle()), SD_SEND) == 0 ? std::error_code()
                                                                   : lastError();
}

std::error_code tcpSocket::shutdownBoth() const {
    return ::shutdown(static_cast<SOCKET>(handle()), SD_BOTH) == 0 ? std::error_code()
                                                                   : lastError();
}

bool wouldBlock(const std::error_code& ec) {
    return ec.category() == std::system_category() && ec.value() == WSAEWOULDBLOCK;
}

bool outOfHandles(const std::error_code& ec) {
    return ec.category() == std::system_category() &&
           (ec.value() == WSAEMFILE || ec.value() == WSAENOBUFS ||
            ec.value() == ERROR_NOT_ENOUGH_MEMORY || ec.value() == ERROR_NO_SYSTEM_RESOURCES);
}

} // namespace os
