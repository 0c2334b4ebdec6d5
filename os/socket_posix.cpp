// The server's sockets on Linux: accept4 and socket with SOCK_NONBLOCK | SOCK_CLOEXEC, recv, and
// sendmsg with MSG_NOSIGNAL over the pieces.
#include "os/socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace os {

namespace {

// Reads errno, so it must run straight after the failed call, before another call can overwrite
// it.
std::error_code lastError() {
    return {errno, std::system_category()};
}

} // namespace

void tcpSocket::close() noexcept {
    // release() sets s_ to invalid before the descriptor is closed, so a second close() or the
    // destructor does nothing and cannot hit a number the system has since reused.
    if (isOpen()) (void)::close(release());
}

std::expected<tcpSocket, std::error_code> tcpSocket::listenLoopback() {
    tcpSocket l(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!l.isOpen()) return std::unexpected(lastError());
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0 from at{}, which makes bind pick a free port; port() reads it back. On
    // failure the error is built before l's destructor closes the socket.
    if (::bind(l.s_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(l.s_, SOMAXCONN) != 0)
        return std::unexpected(lastError());
    return l;
}

std::expected<std::uint16_t, std::error_code> tcpSocket::port() const {
    sockaddr_in at{};
    socklen_t size = sizeof at;
    if (::getsockname(s_, reinterpret_cast<sockaddr*>(&at), &size) != 0)
        return std::unexpected(lastError());
    return ntohs(at.sin_port);
}

std::expected<tcpSocket, std::error_code> tcpSocket::accept() const {
    for (;;) {
        // On Linux an accepted socket does not inherit the listener's non-blocking mode, so the
        // flags are passed again. An empty queue ends the loop with an error that wouldBlock()
        // recognises.
        const int c = ::accept4(s_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c >= 0) return tcpSocket(c);
        // A connection that the peer gave up before it was accepted: the next one.
        if (errno != EINTR && errno != ECONNABORTED) return std::unexpected(lastError());
    }
}

std::expected<std::size_t, std::error_code> tcpSocket::receive(void* buf, std::size_t n) const {
    for (;;) {
        const ssize_t got = ::recv(s_, buf, n, 0);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return std::unexpected(lastError());
    }
}

std::expected<std::size_t, std::error_code> tcpSocket::send(std::span<const piece> pieces) const {
    iovec iov[16];
    // One call takes at most 16 pieces: of 20, the last four are left out and the returned count
    // does not include them, so the caller continues from that count.
    const std::size_t n = std::min(pieces.size(), std::size(iov));
    for (std::size_t i = 0; i < n; ++i)
        iov[i] = {const_cast<void*>(pieces[i].data), pieces[i].size};
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = n;
    for (;;) {
        const ssize_t sent = ::sendmsg(s_, &m, MSG_NOSIGNAL);
        // The count may end in the middle of a piece.
        if (sent >= 0) return static_cast<std::size_t>(sent);
        if (errno != EINTR) return std::unexpected(lastError());
    }
}

std::error_code tcpSocket::shutdownSend() const {
    return ::shutdown(s_, SHUT_WR) == 0 ? std::error_code() : lastError();
}

std::error_code tcpSocket::shutdownBoth() const {
    return ::shutdown(s_, SHUT_RDWR) == 0 ? std::error_code() : lastError();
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
