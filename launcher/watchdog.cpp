// The idle watchdog: the main thread's wait, which ends once no request was accepted for the
// idle limit.
#include "launcher/startup.h"

namespace launcher {

void watchdog(const std::atomic<std::int64_t>& last, std::chrono::seconds limit,
              const std::function<std::int64_t()>& now, const std::function<void()>& pause) {
    for (;;) {
        const std::int64_t t = now();
        if (t - last.load() >= limit.count()) return;
        pause();
    }
}

void watchIdle(const std::atomic<std::int64_t>& last, const settings& limits,
               const std::function<std::int64_t()>& now,
               const std::function<void(std::chrono::milliseconds)>& sleep) {
    watchdog(last, limits.idle, now, [&] { sleep(limits.pause); });
}

} // namespace launcher
