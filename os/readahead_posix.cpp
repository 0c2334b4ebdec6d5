// The monitor of os/readahead.h on POSIX: std::mutex and std::condition_variable, which wait in
// the kernel (a futex on Linux) only when the other side is not ready.
#include "os/readahead_detail.h"

#include <condition_variable>
#include <mutex>

namespace os::detail {

struct monitor::impl {
    std::mutex mu;
    std::condition_variable cv;
};

monitor::monitor() : p_(std::make_unique<impl>()) {}
monitor::~monitor() = default;

void monitor::lock() noexcept {
    p_->mu.lock();
}

void monitor::unlock() noexcept {
    p_->mu.unlock();
}

void monitor::wait() noexcept {
    // Adopts the lock the caller holds and hands it back held, as wait() returns it.
    std::unique_lock held(p_->mu, std::adopt_lock);
    p_->cv.wait(held);
    held.release();
}

void monitor::wakeAll() noexcept {
    p_->cv.notify_all();
}

} // namespace os::detail
