// The lobby: the launcher's one central record and its command core. Every command runs under
// a lock taken without waiting, so a second command meanwhile is answered "busy" at once.
#pragma once

#include "store/store.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace lobby {

// A lock with one non-blocking attempt that fails only while another holder has it
// (std::mutex::try_lock may fail spuriously). Nothing ever waits for it.
class cmdLock {
  public:
    bool tryLock() noexcept {
        bool expected = false;
        return held_.compare_exchange_strong(expected, true, std::memory_order_acquire);
    }
    void unlock() noexcept { held_.store(false, std::memory_order_release); }
    bool held() const noexcept { return held_.load(std::memory_order_acquire); }

  private:
    std::atomic<bool> held_{false};
};

// The answer of one command: the installed version text (may be empty) and a status code.
struct result {
    std::string Version;
    std::string Code;
};

class gate;

struct lobby {
    cmdLock mu;              // the command lock: one command at a time, taken without waiting
    store::pellmarUpdates u; // the version store
    std::string dir;         // the folder of the launcher's own executable
    std::function<std::string()> pick; // a package path, or empty when the player cancelled
    std::function<std::error_code(const std::string&)> start;        // starts the game at a path
    std::optional<std::chrono::steady_clock::time_point> lastLaunch; // last game start; mu guards
    std::atomic<std::int64_t> last{0}; // Unix seconds of the last accepted request

    lobby() = default;
    lobby(const lobby&) = delete;
    lobby& operator=(const lobby&) = delete;

    // Runs one command ("check", "import", "play"); never fails, every outcome is a code.
    result act(std::string_view cmd);

    store::found installed() const { return store::installed(u, dir); }
    store::found verify(const std::string& path, store::version57 wanted) const {
        return store::verify(u, path, wanted);
    }

    // The request gate for this lobby, at the listener's address text and the URL token.
    gate handler(std::string address, std::string token);
};

// The import flow inside act: pick, extension and local-path tests, floor, stage; one of
// "cancel", "invalid", "old", "storage", "imported".
std::string importPackage(lobby& l);

} // namespace lobby
