// The watchdog's pause on POSIX: a sleep of the thread (nanosleep).
#include "launcher/startup.h"

#include <thread>

namespace launcher {

void pauseFor(std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
}

} // namespace launcher
