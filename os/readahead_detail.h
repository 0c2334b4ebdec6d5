// The lock and condition that the reader of os/readahead.h and its taker meet on, the platform's
// own; not for use outside os/.
#pragma once

#include <memory>

namespace os::detail {

class monitor {
  public:
    monitor();
    ~monitor();
    monitor(const monitor&) = delete;
    monitor& operator=(const monitor&) = delete;

    void lock() noexcept;
    void unlock() noexcept;
    // With the lock held: lets it go, waits for wakeAll(), and takes it again before returning.
    // May also return without a wakeAll(), so callers wait in a loop over their condition.
    void wait() noexcept;
    // Wakes every waiter; with or without the lock held.
    void wakeAll() noexcept;

  private:
    struct impl;
    std::unique_ptr<impl> p_;
};

} // namespace os::detail
