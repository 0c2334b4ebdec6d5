// The monitor of os/readahead.h on Windows: an SRW lock and a condition variable. Under Wine
// these wait on an address inside the process; the mutex and condition of the POSIX-threads
// runtime (what std::mutex is in this build) wait on event objects through the Wine server,
// which made handing a block from the reader to the taker cost several times as much.
#include "os/readahead_detail.h"

#include <windows.h>

namespace os::detail {

struct monitor::impl {
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE cv = CONDITION_VARIABLE_INIT;
};

monitor::monitor() : p_(std::make_unique<impl>()) {}
monitor::~monitor() = default;

void monitor::lock() noexcept {
    AcquireSRWLockExclusive(&p_->lock);
}

void monitor::unlock() noexcept {
    ReleaseSRWLockExclusive(&p_->lock);
}

void monitor::wait() noexcept {
    // Without a time limit the wait ends only when woken (or spuriously); the lock is held
    // again on return either way.
    (void)SleepConditionVariableSRW(&p_->cv, &p_->lock, INFINITE, 0);
}

void monitor::wakeAll() noexcept {
    WakeAllConditionVariable(&p_->cv);
}

} // namespace os::detail
