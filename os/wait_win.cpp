// Socket waits on Windows: WSAPoll over the socket and a wake-up of the wait's own, a UDP socket
// on loopback connected to itself, to which wake() sends a datagram that nothing ever reads (so
// every later poll sees it at once). WSAPoll reports the state as it is when it looks, so a
// connection queued or bytes arrived between the caller's operation and the wait always end it.
//
// The other way, the socket's events selected onto an event object (WSAEventSelect) and a wait
// for that and a wake-up event, was tried under Wine 8 and lost events: with connections queued
// on a listener and more arriving, a wait sometimes lasted until its deadline. A send to a UDP
// socket, like SetEvent, always ends a wait in another thread there (a shutdown() does not).
#include "os/wait.h"

#include <winsock2.h>

#include <windows.h>

#include <new>

namespace os {

namespace {

std::error_code lastError() {
    return {::WSAGetLastError(), std::system_category()};
}

// WSAPoll's time-out for the deadline: -1 without one, else the milliseconds left, rounded up.
int timeoutOf(socketWait::clock::time_point deadline) {
    if (deadline == socketWait::clock::time_point::max()) return -1;
    const auto left = deadline - socketWait::clock::now();
    if (left <= socketWait::clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms >= 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

// Winsock for this process, started once (the library calls it counts; it is never ended).
bool winsockStarted() {
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

} // namespace

struct socketWait::handles {
    SOCKET s = INVALID_SOCKET;
    SOCKET wake = INVALID_SOCKET; // readable for good once wake() has sent it a datagram
    handles() = default;
    handles(const handles&) = delete;
    handles& operator=(const handles&) = delete;
    ~handles() {
        if (wake != INVALID_SOCKET) (void)::closesocket(wake);
    }
};

socketWait::socketWait(std::unique_ptr<handles> h) noexcept : h_(std::move(h)) {}
socketWait::socketWait(socketWait&&) noexcept = default;
socketWait& socketWait::operator=(socketWait&&) noexcept = default;
socketWait::~socketWait() = default;

std::expected<socketWait, std::error_code> socketWait::make() {
    if (!winsockStarted()) return std::unexpected(lastError());
    std::unique_ptr<handles> h(new (std::nothrow) handles);
    if (!h) return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
    h->wake =
        ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (h->wake == INVALID_SOCKET) return std::unexpected(lastError());
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof at;
    u_long nonBlocking = 1;
    if (::bind(h->wake, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
        ::getsockname(h->wake, reinterpret_cast<sockaddr*>(&at), &size) != 0 ||
        ::connect(h->wake, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
        ::ioctlsocket(h->wake, FIONBIO, &nonBlocking) != 0)
        return std::unexpected(lastError());
    return socketWait(std::move(h));
}

std::error_code socketWait::watch(socket s) {
    h_->s = static_cast<SOCKET>(s);
    return {};
}

std::expected<socketWait::outcome, std::error_code> socketWait::wait(want w,
                                                                     clock::time_point deadline) {
    WSAPOLLFD fds[2] = {{h_->wake, POLLRDNORM, 0},
                        {h_->s, static_cast<SHORT>(w == want::read ? POLLRDNORM : POLLWRNORM), 0}};
    for (;;) {
        if (::WSAPoll(fds, 2, timeoutOf(deadline)) == SOCKET_ERROR)
            return std::unexpected(lastError());
        if (fds[0].revents != 0) return outcome::woken;
        if (fds[1].revents != 0) return outcome::ready; // also the peer's end, an error
        if (clock::now() >= deadline) return outcome::timedOut;
    }
}

void socketWait::wake() noexcept {
    // Fails only when datagrams are queued already, and then the socket is readable.
    if (h_) (void)::send(h_->wake, "", 1, 0);
}

} // namespace os
