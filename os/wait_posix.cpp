// Socket waits on Linux: poll() over the socket and an eventfd that wake() makes readable until
// unwake() reads it (so every poll in between sees it at once). A connection's wait and a
// listener's are the same poll, for reading or writing and for reading.
#include "os/descriptor_posix.h"
#include "os/eintr_posix.h"
#include "os/lasterror.h"
#include "os/socket_detail.h"
#include "os/wait.h"

#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <new>

namespace os {

namespace {

// The socket and the eventfd of a wait.
struct watched {
    int s = -1;
    descriptor wake;
};

// The handles of a wait for s (-1: none yet), with an eventfd of their own.
template <class H> std::expected<std::unique_ptr<H>, std::error_code> handlesFor(int s) {
    descriptor wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return std::unexpected(lastError());
    std::unique_ptr<H> h(new (std::nothrow) H{{s, std::move(wake)}});
    if (!h) return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
    return h;
}

// One poll over the wake-up and the socket for the events, again after a signal with the time
// left (not through uninterrupted: the time-out is recomputed from the deadline).
std::expected<outcome, std::error_code> pollFor(const watched& h, short events,
                                                waitClock::time_point deadline) {
    pollfd fds[2] = {{h.wake.get(), POLLIN, 0}, {h.s, events, 0}};
    for (;;) {
        const int n = ::poll(fds, 2, detail::millisecondsTo(deadline));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(lastError());
        }
        if (fds[0].revents != 0) return outcome::woken;
        if (fds[1].revents != 0) return outcome::ready; // also the peer's end, an error
        // poll counts whole milliseconds of a clock of its own: look at ours before giving up.
        if (waitClock::now() >= deadline) return outcome::timedOut;
    }
}

void wakeUp(const watched& h) {
    const std::uint64_t one = 1;
    // Fails only when the counter is full, and then it is readable already.
    (void)uninterrupted([&] { return ::write(h.wake.get(), &one, sizeof one); });
}

} // namespace

struct connectionWait::handles : watched {};
struct listenerWait::handles : watched {};

connectionWait::connectionWait(std::unique_ptr<handles> h) noexcept : h_(std::move(h)) {}
connectionWait::connectionWait(connectionWait&&) noexcept = default;
connectionWait& connectionWait::operator=(connectionWait&&) noexcept = default;
connectionWait::~connectionWait() = default;

std::expected<connectionWait, std::error_code> connectionWait::make() {
    auto h = handlesFor<handles>(-1);
    if (!h) return std::unexpected(h.error());
    return connectionWait(std::move(*h));
}

std::error_code connectionWait::watch(socket s) {
    h_->s = s;
    return {};
}

std::expected<outcome, std::error_code> connectionWait::wait(want w, clock::time_point deadline) {
    return pollFor(*h_, w == want::read ? POLLIN : POLLOUT, deadline);
}

void connectionWait::wake() noexcept {
    if (h_) wakeUp(*h_);
}

void connectionWait::unwake() noexcept {
    if (!h_) return;
    std::uint64_t count;
    // Sets the counter to zero.
    (void)uninterrupted([&] { return ::read(h_->wake.get(), &count, sizeof count); });
}

listenerWait::listenerWait(std::unique_ptr<handles> h) noexcept : h_(std::move(h)) {}
listenerWait::listenerWait(listenerWait&&) noexcept = default;
listenerWait& listenerWait::operator=(listenerWait&&) noexcept = default;
listenerWait::~listenerWait() = default;

std::expected<listenerWait, std::error_code> listenerWait::make(socket s) {
    auto h = handlesFor<handles>(s);
    if (!h) return std::unexpected(h.error());
    return listenerWait(std::move(*h));
}

std::expected<outcome, std::error_code> listenerWait::wait(clock::time_point deadline) {
    return pollFor(*h_, POLLIN, deadline);
}

void listenerWait::wake() noexcept {
    if (h_) wakeUp(*h_);
}

} // namespace os
