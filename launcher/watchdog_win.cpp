// The watchdog's pause on Windows: Sleep of kernel32. Under Wine a Sleep that cannot be woken
// is a sleep inside the process, one switch a pause. std::this_thread::sleep_for of the
// POSIX-threads runtime waits on the thread's cancel event instead (WaitForSingleObject), which
// Wine serves through its server: a request, its reply and the wake-up, two switches of the
// watchdog's thread and more of the server's, every pause.
#include "launcher/startup.h"

#include <windows.h>

namespace launcher {

void pauseFor(std::chrono::milliseconds d) {
    ::Sleep(static_cast<DWORD>(d.count()));
}

} // namespace launcher
