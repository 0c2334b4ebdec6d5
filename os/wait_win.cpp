// Socket waits on Windows, two mechanisms, one for each kind of wait:
//
// A connection's read and close events (and its write event while a write waits) are selected
// onto an event object of the wait (WSAEventSelect, which also makes the socket non-blocking),
// and a wait is one WSAWaitForMultipleEvents over the wake-up event (manual reset, set by wake()
// until unwake()) and that one (automatic reset: under Wine every call is a round trip to the
// Wine server, and in a flood those are the cost of a connection). FD_READ and FD_WRITE come
// again after a recv or send that would block, so the callers' rule (try the operation, wait
// only when it would block) misses none.
//
// A listener is waited for with WSAPoll over it and a UDP socket on loopback connected to itself,
// to which wake() sends a datagram. Selecting FD_ACCEPT onto an event lost events under Wine 8
// (with connections queued and more arriving, a wait lasted until its deadline); WSAPoll looks at
// the listener as it is. Connections are not waited for this way: under Wine every pending
// WSAPoll costs the Wine server work on every socket event, which sixty-four threads in WSAPoll
// made the bottleneck of a flood.
#include "os/lasterror.h"
#include "os/socket_detail.h"
#include "os/wait.h"
#include "os/winsock_win.h"

#include <winsock2.h>

#include <windows.h>

#include <new>

namespace os {

namespace {

// A UDP socket on loopback connected to itself, non-blocking.
SOCKET selfSocket() {
    SOCKET u =
        ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (u == INVALID_SOCKET) return u;
    sockaddr_in at = detail::loopback();
    int size = sizeof at;
    u_long nonBlocking = 1;
    if (::bind(u, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
        ::getsockname(u, reinterpret_cast<sockaddr*>(&at), &size) != 0 ||
        ::connect(u, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
        ::ioctlsocket(u, FIONBIO, &nonBlocking) != 0) {
        const int e = ::WSAGetLastError();
        (void)::closesocket(u);
        ::WSASetLastError(e);
        return INVALID_SOCKET;
    }
    return u;
}

} // namespace

struct connectionWait::handles {
    SOCKET s = INVALID_SOCKET;
    HANDLE wake = nullptr; // set by wake() until unwake()
    HANDLE net = nullptr;  // set by the socket's events, reset by the wait it ends
    long selected = 0;     // the socket's events selected onto net
    handles() = default;
    handles(const handles&) = delete;
    handles& operator=(const handles&) = delete;
    // Selects the socket's events onto net, which what was selected before set does not
    // concern.
    std::error_code select(long events) {
        (void)::ResetEvent(net);
        if (::WSAEventSelect(s, net, events) != 0) return lastError();
        selected = events;
        return {};
    }
    ~handles() {
        if (wake) (void)::CloseHandle(wake);
        if (net) (void)::CloseHandle(net);
    }
};

connectionWait::connectionWait(std::unique_ptr<handles> h) noexcept : h_(std::move(h)) {}
connectionWait::connectionWait(connectionWait&&) noexcept = default;
connectionWait& connectionWait::operator=(connectionWait&&) noexcept = default;
connectionWait::~connectionWait() = default;

std::expected<connectionWait, std::error_code> connectionWait::make() {
    if (!winsockStarted()) return std::unexpected(lastError());
    std::unique_ptr<handles> h(new (std::nothrow) handles);
    if (!h) return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
    h->wake = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!h->wake) return std::unexpected(lastError());
    // Auto-reset: the wait that it ends resets it, with no call of its own.
    h->net = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!h->net) return std::unexpected(lastError());
    return connectionWait(std::move(h));
}

std::error_code connectionWait::watch(socket s) {
    h_->s = static_cast<SOCKET>(s);
    return h_->select(FD_READ | FD_CLOSE);
}

std::expected<outcome, std::error_code> connectionWait::wait(want w, clock::time_point deadline) {
    // Room to write is looked for only while a write waits for it: a connection's socket can be
    // written at once nearly always, and every wait for a read would end at once. A change of
    // the events selected is followed by the caller's operation once more before the wait, so
    // that what re-enables an event comes after its selection; a wake-up set meanwhile wins over
    // that ready, as over any other (one look at the event, which does not wait).
    const long wanted = w == want::write ? FD_READ | FD_WRITE | FD_CLOSE : FD_READ | FD_CLOSE;
    if (wanted != h_->selected) {
        if (auto e = h_->select(wanted)) return std::unexpected(e);
        if (::WaitForSingleObject(h_->wake, 0) == WAIT_OBJECT_0) return outcome::woken;
        return outcome::ready;
    }
    for (;;) {
        const int ms = detail::millisecondsTo(deadline);
        // The wake-up first: when both are set, the wait names the lower one.
        const WSAEVENT events[2] = {h_->wake, h_->net};
        const DWORD r = ::WSAWaitForMultipleEvents(
            2, events, FALSE, ms < 0 ? WSA_INFINITE : static_cast<DWORD>(ms), FALSE);
        if (r == WSA_WAIT_EVENT_0) return outcome::woken;
        if (r == WSA_WAIT_EVENT_0 + 1) return outcome::ready; // the operation tells the rest
        if (r == WSA_WAIT_FAILED) return std::unexpected(lastError());
        if (clock::now() >= deadline) return outcome::timedOut;
    }
}

void connectionWait::unwake() noexcept {
    if (h_) (void)::ResetEvent(h_->wake);
}

void connectionWait::wake() noexcept {
    if (h_) (void)::SetEvent(h_->wake);
}

struct listenerWait::handles {
    SOCKET s = INVALID_SOCKET;
    SOCKET self = INVALID_SOCKET; // readable after wake()
    handles() = default;
    handles(const handles&) = delete;
    handles& operator=(const handles&) = delete;
    ~handles() {
        if (self != INVALID_SOCKET) (void)::closesocket(self);
    }
};

listenerWait::listenerWait(std::unique_ptr<handles> h) noexcept : h_(std::move(h)) {}
listenerWait::listenerWait(listenerWait&&) noexcept = default;
listenerWait& listenerWait::operator=(listenerWait&&) noexcept = default;
listenerWait::~listenerWait() = default;

std::expected<listenerWait, std::error_code> listenerWait::make(socket s) {
    if (!winsockStarted()) return std::unexpected(lastError());
    std::unique_ptr<handles> h(new (std::nothrow) handles);
    if (!h) return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
    h->s = static_cast<SOCKET>(s);
    h->self = selfSocket();
    if (h->self == INVALID_SOCKET) return std::unexpected(lastError());
    return listenerWait(std::move(h));
}

std::expected<outcome, std::error_code> listenerWait::wait(clock::time_point deadline) {
    for (;;) {
        WSAPOLLFD fds[2] = {{h_->self, POLLRDNORM, 0}, {h_->s, POLLRDNORM, 0}};
        if (::WSAPoll(fds, 2, detail::millisecondsTo(deadline)) == SOCKET_ERROR)
            return std::unexpected(lastError());
        if (fds[0].revents != 0) return outcome::woken;
        if (fds[1].revents != 0) return outcome::ready; // also an error
        if (clock::now() >= deadline) return outcome::timedOut;
    }
}

void listenerWait::wake() noexcept {
    // Fails only when datagrams are queued already, and then the socket is readable.
    if (h_) (void)::send(h_->self, "", 1, 0);
}

} // namespace os
