// The command core: one command at a time under a lock taken without waiting, every outcome a
// short status code beside the installed version text.
#include "lobby/lobby.h"

#include <chrono>
#include <string>
#include <utility>

namespace lobby {

namespace {

using namespace std::chrono_literals;

// Between two successful game starts at least this much time passes.
constexpr std::chrono::steady_clock::duration coolDown = 8s;

// Releases the command lock on every way out of act.
class unlockAtExit {
  public:
    explicit unlockAtExit(cmdLock& mu) : mu_(mu) {}
    ~unlockAtExit() { mu_.unlock(); }
    unlockAtExit(const unlockAtExit&) = delete;
    unlockAtExit& operator=(const unlockAtExit&) = delete;

  private:
    cmdLock& mu_;
};

} // namespace

result lobby::act(std::string_view cmd) {
    if (!mu.tryLock()) return {{}, "busy"};
    const unlockAtExit guard(mu);

    const bool isPlay = cmd == "play";
    const bool isCheck = cmd == "check";
    const bool isImport = cmd == "import";
    if (!isPlay && !isCheck && !isImport) return {{}, "invalid"};

    // The function values come from the launcher shell; whatever they throw stays here. A
    // picker that fails has nothing to import, just like a cancelled one.
    std::string imported;
    if (isImport) {
        try {
            imported = importPackage(*this);
        } catch (...) {
            imported = "cancel";
        }
    }

    store::found game;
    try {
        game = installed();
    } catch (...) {
        game = {}; // a failed lookup reads as no game
    }
    if (game.empty()) return {{}, isImport ? imported : "locked"};

    std::string version = game.version.String();
    if (isCheck) return {std::move(version), "ready"};
    if (isImport) return {std::move(version), std::move(imported)};

    if (lastLaunch && std::chrono::steady_clock::now() - *lastLaunch < coolDown)
        return {std::move(version), "wait"};

    bool started = false;
    try {
        started = !start(game.path);
    } catch (...) {
        started = false; // a starter that throws has started nothing
    }
    if (!started) return {std::move(version), "failed"};

    lastLaunch = std::chrono::steady_clock::now();
    return {std::move(version), "started"};
}

} // namespace lobby
