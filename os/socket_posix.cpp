// The server's sockets on Linux: accept4 and socket with SOCK_NONBLOCK | SOCK_CLOEXEC, recv, and
// sendmsg with MSG_NOSIGNAL over the pieces; each call a signal interrupts is made again.
#include "os/descriptor_posix.h"
#include "os/eintr_posix.h"
#include "os/lasterror.h"
#include "os/socket.h"
#include "os/socket_detail.h"

#include <cerrno>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>

namespace os {

void socketTraits::release(nativeSocket s) {
    descriptorTraits::release(s);
}

std::expected<tcpSocket, std::error_code> tcpSocket::listenLoopback() {
    tcpSocket l(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!l.isOpen()) return std::unexpected(lastError());
    const sockaddr_in at = detail::loopback();
    if (::bind(l.handle(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(l.handle(), SOMAXCONN) != 0)
        return std::unexpected(lastError());
    return l;
}

std::expected<std::uint16_t, std::error_code> tcpSocket::port() const {
    sockaddr_in at{};
    socklen_t size = sizeof at;
    if (::getsockname(handle(), reinterpret_cast<sockaddr*>(&at), &size) != 0)
        return std::unexpected(lastError());
    return ntohs(at.sin_port);
}

std::expected<tcpSocket, std::error_code> tcpSocket::accept() const {
    for (;;) {
        const int c = uninterrupted(
            [&] { return ::accept4(handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); });
        if (c >= 0) return tcpSocket(c);
        // A connection that the peer gave up before it was accepted: the next one.
        if (errno != ECONNABORTED) return std::unexpected(lastError());
    }
}

std::expected<std::size_t, std::error_code> tcpSocket::receive(void* buf, std::size_t n) const {
    const ssize_t got = uninterrupted([&] { return ::recv(handle(), buf, n, 0); });
    if (got < 0) return std::unexpected(lastError());
    return static_cast<std::size_t>(got);
}

std::expected<std::size_t, std::error_code> tcpSocket::send(std::span<const piece> pieces) const {
    iovec iov[16];
    const std::size_t n = std::min(pieces.size(), std::size(iov));
    for (std::size_t i = 0; i < n; ++i)
        iov[i] = {const_cast<void*>(pieces[i].data), pieces[i].size};
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = n;
    const ssize_t sent = uninterrupted([&] { return ::sendmsg(handle(), &m, MSG_NOSIGNAL); });
    if (sent < 0) return std::unexpected(lastError());
    return static_cast<std::size_t>(sent);
}

std::error_code tcpSocket::shutdownSend() const {
    return ::shutdown(handle(), SHUT_WR) == 0 ? std::error_code() : lastError();
}

std::error_code tcpSocket::shutdownBoth() const {
    return ::shutdown(handle(), SHUT_RDWR) == 0 ? std::error_code() : lastError();
}

bool wouldBlock(const std::error_code& ec) {
    // The category is compared first because the same number can mean something else in another
    // category.
    return ec.category() == std::system_category() &&
           (ec.value() == EAGAIN || ec.value() == EWOULDBLOCK);
}

bool outOfHandles(const std::error_code& ec) {
    return ec.category() == std::system_category() &&
           (ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOBUFS ||
            ec.value() == ENOMEM);
}

} // namespace os
