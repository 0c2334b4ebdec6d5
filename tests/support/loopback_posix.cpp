// The loopback client's socket calls on POSIX.
#include "os/eintr_posix.h"
#include "tests/support/loopback_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace loopback::sys {

namespace {

std::error_code lastError() {
    return {errno, std::system_category()};
}

} // namespace

std::expected<native, std::error_code> open(const options& o) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return std::unexpected(lastError());
    if (o.receiveBuffer > 0 &&
        ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &o.receiveBuffer, sizeof o.receiveBuffer) != 0) {
        const auto ec = lastError();
        ::close(s);
        return std::unexpected(ec);
    }
    return s;
}

// A blocking connect, for its limit with SO_SNDTIMEO, which Linux applies to connect. (Under
// the descriptor tests the server's timing differed with a connect that did not block, waited
// for with poll: the page found the lowered cap full more often.)
std::error_code connect(native s, int port, clock::duration limit) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // At least a microsecond: a time-out of 0 would be none at all.
    const auto us = std::max<std::int64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(limit).count(), 1);
    const timeval tv{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
    const int flags = ::fcntl(s, F_GETFL);
    if (flags < 0 || ::fcntl(s, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
        ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
        return lastError();
    const int r = ::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    const std::error_code ec = r == 0 ? std::error_code() : lastError();
    const timeval none{};
    if (::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none) != 0 ||
        ::fcntl(s, F_SETFL, flags) != 0)
        return lastError();
    // The limit passed: Linux says "in progress".
    if (ec == std::errc::operation_in_progress || ec == std::errc::operation_would_block)
        return std::make_error_code(std::errc::timed_out);
    return ec;
}

std::expected<std::size_t, std::error_code> send(native s, const char* data, std::size_t n) {
    const ssize_t r = os::uninterrupted([&] { return ::send(s, data, n, MSG_NOSIGNAL); });
    if (r < 0) return std::unexpected(lastError());
    return static_cast<std::size_t>(r);
}

std::expected<std::size_t, std::error_code> receive(native s, char* into, std::size_t n) {
    const ssize_t r = os::uninterrupted([&] { return ::recv(s, into, n, 0); });
    if (r < 0 && (errno == ECONNRESET || errno == ECONNABORTED)) return 0;
    if (r < 0) return std::unexpected(lastError());
    return static_cast<std::size_t>(r);
}

std::error_code ready(std::span<const native> sockets, bool write, int timeoutMs,
                      std::vector<bool>& marks) {
    std::vector<pollfd> fds;
    fds.reserve(sockets.size());
    for (native s : sockets)
        fds.push_back({s, static_cast<short>(write ? POLLOUT : POLLIN), 0});
    marks.assign(sockets.size(), false);
    if (::poll(fds.data(), fds.size(), timeoutMs) < 0)
        return errno == EINTR ? std::error_code() : lastError();
    for (std::size_t i = 0; i < fds.size(); ++i)
        marks[i] = fds[i].revents != 0;
    return {};
}

void close(native s) noexcept {
    ::close(s);
}

} // namespace loopback::sys
