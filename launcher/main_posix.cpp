// The program entry: no command line is read. Once the server answers, one line on standard
// output gives the lobby's address, so that a terminal user (or a machine without a display)
// can open it in any browser on this machine.
#include "launcher/startup.h"

#include <csignal>
#include <cstdio>

int main() {
    // A standard output whose reader has gone must not end the launcher; the programs it starts
    // get the default signal actions back (spawn_posix.cpp).
    std::signal(SIGPIPE, SIG_IGN);
    return launcher::run([](const std::string& address) {
        std::printf("Lobby: %s\n", address.c_str());
        std::fflush(stdout);
    });
}
