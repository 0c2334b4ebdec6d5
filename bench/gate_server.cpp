// The launcher's gate on its loopback server, for bench/gate.sh: builds a lobby (its store
// folder need not exist; the benchmark asks only for files and the keep-alive), a fresh token,
// the listener and the gate, prints the lobby address and serves until it is killed.
#include "lobby/lobby.h"
#include "lobby/server.h"
#include "os/system.h"

#include <cstdint>
#include <cstdio>
#include <string>

int main() {
    lobby::lobby l;
    l.u.cache = "/nonexistent/quarn-bench/Versionen";
    l.dir = "/nonexistent/quarn-bench";
    l.pick = [] { return std::string(); };
    l.start = [](const std::string&) { return std::make_error_code(std::errc::not_supported); };

    std::uint8_t raw[24];
    if (auto ec = os::secureRandom(raw, sizeof raw)) {
        std::fprintf(stderr, "gate_server: no random token: %s\n", ec.message().c_str());
        return 1;
    }
    std::string token;
    for (std::uint8_t b : raw) {
        token += "0123456789abcdef"[b >> 4];
        token += "0123456789abcdef"[b & 15];
    }
    auto srv = lobby::server::listen();
    if (!srv) {
        std::fprintf(stderr, "gate_server: can't listen: %s\n", srv.error().message().c_str());
        return 1;
    }
    const lobby::gate g = l.handler((*srv)->address(), token);
    l.last = os::unixNow();
    std::printf("http://%s/%s/\n", (*srv)->address().c_str(), token.c_str());
    std::fflush(stdout);
    (*srv)->serve(g);
    return 0;
}
