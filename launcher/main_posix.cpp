// The program entry: no command line is read. Before anything else the soft limit of open
// descriptors is raised to the hard limit (the system's soft default is often 1024). Once the
// server answers, one line on standard output gives the lobby's address, so that a terminal
// user (or a machine without a display) can open it in any browser on this machine. At the end
// a file chooser that is still open ends with the launcher.
#include "launcher/spawn_posix.h"
#include "launcher/startup.h"

#include <sys/resource.h>

#include <csignal>
#include <cstdio>

namespace {

void raiseDescriptorLimit() {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur >= r.rlim_max) return;
    r.rlim_cur = r.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &r);
}

} // namespace

int main() {
    raiseDescriptorLimit();
    // A standard output whose reader has gone must not end the launcher; the programs it starts
    // get the default signal actions back (spawn_posix.cpp).
    std::signal(SIGPIPE, SIG_IGN);
    const int status = launcher::run({}, [](const std::string& address) {
        std::printf("Lobby: %s\n", address.c_str());
        std::fflush(stdout);
    });
    launcher::posix::endGroups();
    return status;
}
