// Socket waits on Linux: poll() over the socket and an eventfd that wake() makes readable until
// unwake() reads it (so every poll in between sees it at once).
#include "os/scoped.h"
#include "os/wait.h"

#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <climits>
#include <new>

namespace os {

namespace {

struct fdTraits {
    static constexpr int invalid() { return -1; }
    static void release(int f) { (void)::close(f); }
};

std::error_code lastError() {
    return {errno, std::system_category()};
}

// poll's time-out for the deadline: -1 without one, else the milliseconds left, rounded up.
int timeoutOf(socketWait::clock::time_point deadline) {
    if (deadline == socketWait::clock::time_point::max()) return -1;
    const auto left = deadline - socketWait::clock::now();
    if (left <= socketWait::clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

} // namespace

struct socketWait::handles {
    int s;
    scoped<int, fdTraits> wake;
};

socketWait::socketWait(std::unique_ptr<handles> h) noexcept : h_(std::move(h)) {}
socketWait::socketWait(socketWait&&) noexcept = default;
socketWait& socketWait::operator=(socketWait&&) noexcept = default;
socketWait::~socketWait() = default;

std::expected<socketWait, std::error_code> socketWait::make() {
    scoped<int, fdTraits> wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return std::unexpected(lastError());
    auto* h = new (std::nothrow) handles{-1, std::move(wake)};
    if (!h) return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
    return socketWait(std::unique_ptr<handles>(h));
}

std::error_code socketWait::watch(socket s) {
    h_->s = s;
    return {};
}

std::error_code socketWait::watchListener(socket s) {
    return watch(s);
}

std::expected<socketWait::outcome, std::error_code> socketWait::wait(want w,
                                                                     clock::time_point deadline) {
    pollfd fds[2] = {{h_->wake.get(), POLLIN, 0},
                     {h_->s, static_cast<short>(w == want::read ? POLLIN : POLLOUT), 0}};
    for (;;) {
        const int n = ::poll(fds, 2, timeoutOf(deadline));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(lastError());
        }
        if (fds[0].revents != 0) return outcome::woken;
        if (fds[1].revents != 0) return outcome::ready; // also the peer's end, an error
        // poll counts whole milliseconds of a clock of its own: look at ours before giving up.
        if (clock::now() >= deadline) return outcome::timedOut;
    }
}

void socketWait::unwake() noexcept {
    if (!h_) return;
    std::uint64_t count;
    (void)::read(h_->wake.get(), &count, sizeof count); // sets the counter to zero
}

void socketWait::wake() noexcept {
    if (!h_) return;
    const std::uint64_t one = 1;
    // Fails only when the counter is full, and then it is readable already.
    (void)::write(h_->wake.get(), &one, sizeof one);
}

} // namespace os
