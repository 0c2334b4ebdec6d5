// The loopback client's socket calls on Windows (Winsock).
#include "os/winsock_win.h"
#include "tests/support/loopback_socket.h"

#include <winsock2.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>

namespace loopback::sys {

namespace {

// Must run directly after the call that failed: the error is kept per thread, and a later Winsock
// call may overwrite it.
std::error_code lastError() {
    return {::WSAGetLastError(), std::system_category()};
}

// Winsock takes lengths as int. A longer buffer is cut to INT_MAX, so the call transfers only part
// of it, and the returned count tells the caller how much.
int clampedSize(std::size_t n) {
    return static_cast<int>(n > INT_MAX ? INT_MAX : n);
}

} // namespace

std::expected<native, std::error_code> open(const options& o) {
    if (!os::winsockStarted()) return std::unexpected(lastError());
    const SOCKET s =
        ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return std::unexpected(lastError());
    u_long on = 1;
    // The buffer size is set before any connect because TCP settles its window scaling during the
    // handshake. A receiveBuffer of 0 skips the call and leaves the system's default.
    if (::ioctlsocket(s, FIONBIO, &on) != 0 ||
        (o.receiveBuffer > 0 &&
         ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&o.receiveBuffer),
                      sizeof o.receiveBuffer) != 0)) {
        // Saved before closesocket, which may replace the thread's last error.
        const auto ec = lastError();
        ::closesocket(s);
        return std::unexpected(ec);
    }
    return static_cast<native>(s);
}

// A connect that does not block, waited for with WSAPoll for the limit.
std::error_code connect(native s, int port, clock::duration limit) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(static_cast<SOCKET>(s), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0)
        return {};
    // WSAEWOULDBLOCK means that the handshake is under way; any other error is final.
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return lastError();
    // Rounded up so that a short limit still waits: 300 microseconds become 1 ms, where truncation
    // would give 0 and a poll that returns at once.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(limit).count();
    WSAPOLLFD fd{static_cast<SOCKET>(s), POLLWRNORM, 0};
    const int n = ::WSAPoll(&fd, 1, static_cast<INT>(std::min<long long>(ms, INT_MAX)));
    if (n == SOCKET_ERROR) return lastError();
    if (n == 0) return std::make_error_code(std::errc::timed_out);
    // A finished poll tells only that the attempt is over. SO_ERROR holds its outcome, and 0 there
    // makes an error_code that tests false, which is the success result.
    int error = 0;
    int size = sizeof error;
    if (::getsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                     &size) != 0)
        return lastError();
    return {error, std::system_category()};
}

std::expected<std::size_t, std::error_code> send(native s, const char* data, std::size_t n) {
    const int r = ::send(static_cast<SOCKET>(s), data, clampedSize(n), 0);
    if (r == SOCKET_ERROR) return std::unexpected(lastError());
    return static_cast<std::size_t>(r);
}

std::expected<std::size_t, std::error_code> receive(native s, char* into, std::size_t n) {
    const int r = ::recv(static_cast<SOCKET>(s), into, clampedSize(n), 0);
    // A reset is reported like an orderly end, for which recv itself returns 0 and the last return
    // passes it on. "Nothing to read yet" stays an error.
    if (r == SOCKET_ERROR &&
        (::WSAGetLastError() == WSAECONNRESET || ::WSAGetLastError() == WSAECONNABORTED))
        return 0;
    if (r == SOCKET_ERROR) return std::unexpected(lastError());
    return static_cast<std::size_t>(r);
}

std::error_code ready(std::span<const native> sockets, bool write, int timeoutMs,
                      std::vector<bool>& marks) {
    std::vector<WSAPOLLFD> fds;
    fds.reserve(sockets.size());
    for (native s : sockets)
        fds.push_back(
            {static_cast<SOCKET>(s), static_cast<short>(write ? POLLWRNORM : POLLRDNORM), 0});
    // Cleared before the wait, so a failed poll leaves no marks from an earlier call. fds keeps
    // the order of sockets, so marks[i] belongs to sockets[i].
    marks.assign(sockets.size(), false);
    if (::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeoutMs) == SOCKET_ERROR)
        return lastError();
    for (std::size_t i = 0; i < fds.size(); ++i)
        marks[i] = fds[i].revents != 0;
    return {};
}

void close(native s) noexcept {
    ::closesocket(static_cast<SOCKET>(s));
}

} // namespace loopback::sys
