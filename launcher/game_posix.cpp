// The game start on POSIX: posix_spawn in the game's folder, the null device for all three
// streams, a session of its own, and a detached collector so that no zombie stays.
#include "launcher/game.h"
#include "launcher/spawn_posix.h"
#include "lobby/lobby.h"
#include "os/path.h"
#include "os/system.h"

namespace launcher {

std::error_code startGame(const lobby::lobby& l, const std::string& path) {
    const auto env = gameEnvironment(os::environment(), l.dir);
    auto pid = posix::spawn({.program = path,
                             .dir = os::dirName(path),
                             .env = &env,
                             .quiet = true,
                             .ownSession = true});
    if (!pid) return pid.error();
    posix::reap(*pid);
    return {};
}

} // namespace launcher
