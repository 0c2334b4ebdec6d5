// The browser window on POSIX: Edge, Chrome or Chromium found on PATH, in that order, with the
// same two arguments as on Windows; else xdg-open with the address.
#include "launcher/spawn_posix.h"
#include "launcher/startup.h"

namespace launcher {

std::error_code openApp(const std::string& address) {
    const std::vector<std::string> args{"--app=" + address, std::string(windowSize)};
    for (auto name : {"microsoft-edge", "google-chrome", "chromium"}) {
        auto program = posix::findProgram(name);
        if (program.empty()) continue;
        auto pid = posix::spawn({.program = program, .args = args, .quiet = true});
        if (!pid) continue; // a candidate that fails to start passes to the next
        // The browser runs on by itself; it is only collected when it ends.
        posix::reap(*pid);
        return {};
    }
    if (auto open = posix::findProgram("xdg-open"); !open.empty()) {
        auto pid = posix::spawn({.program = open, .args = {address}, .quiet = true});
        if (pid && posix::wait(*pid) == 0) return {};
    }
    return errNoBrowser();
}

} // namespace launcher
