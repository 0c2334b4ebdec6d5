// Start-up in its fixed order, each failure ending in its own message; then the browser window
// and the watchdog; then the shutdown.
#include "launcher/startup.h"

#include "launcher/game.h"
#include "launcher/picker.h"
#include "lobby/gate.h"
#include "lobby/lobby.h"
#include "lobby/server.h"
#include "os/file.h"
#include "os/path.h"
#include "os/system.h"
#include "package/signed.h"
#include "store/store.h"

#include <chrono>
#include <memory>
#include <thread>

namespace launcher {

namespace {

class browserCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "launcher.browser"; }
    std::string message(int) const override { return "Kein Browser"; }
};

// Everything the server's threads may still touch. Made once and kept until the process ends:
// the program ends right after the shutdown, and a command still running on a connection
// thread (a file chooser left open) must never see the lobby or the gate go away under it.
struct session {
    lobby::lobby l;
    std::unique_ptr<lobby::server> srv;
    std::unique_ptr<lobby::gate> gate;
};

} // namespace

const std::error_code& errNoBrowser() {
    static const browserCategory category;
    static const std::error_code ec(1, category);
    return ec;
}

std::string dataFolder(std::string_view cache) {
    return os::join(cache, "TORVENHALDE", "QuarnPellmar");
}

std::string storeFolder(std::string_view data) {
    return os::join(data, "Versionen");
}

std::string lobbyAddress(std::string_view address, std::string_view token) {
    std::string a = "http://";
    a += address;
    a += '/';
    a += token;
    a += '/';
    return a;
}

// One function on purpose, longer than the others: start-up is one fixed sequence of steps,
// each with its own failure message, and reads best in that order on one page. The steps share
// the session, the listener and the serve thread, whose shutdown guard must stand in this frame
// so that every way out once the listener exists closes the server.
int run(const settings& limits, const std::function<void(const std::string&)>& announce) {
    // The per-user cache folder, which must be a local absolute path.
    const std::string cache = cacheFolder();
    if (cache.empty() || !store::local583(cache)) {
        fail(message::noStorage);
        return 0;
    }
    // The data folder, with its missing parents, owner-only.
    const std::string data = dataFolder(cache);
    if (os::makeDirs(data, 0700)) {
        fail(message::noFolder);
        return 0;
    }
    // The running executable, whose folder may hold a game shipped beside the launcher.
    auto exe = os::executablePath();
    if (!exe) {
        fail(message::noStart);
        return 0;
    }

    // The one lobby record. Its key is not tested here: a key that does not decode is empty,
    // and every package check then fails.
    static session* const s = new session;
    lobby::lobby& l = s->l;
    l.u.cache = storeFolder(data);
    l.u.pub = package::pub57();
    l.dir = os::dirName(*exe);
    l.pick = pickPackage;
    l.start = [&l](const std::string& path) { return startGame(l, path); };

    // A fresh token. Without the secure source the launcher ends without serving.
    auto token = urlToken();
    if (!token) return 0;

    // The loopback listener on a port of the system's choice.
    auto srv = lobby::server::listen(limits.server);
    if (!srv) {
        fail(message::noPort);
        return 0;
    }
    // From here on every way out closes the listener (once; close() is idempotent) and lets the
    // serve thread finish.
    s->srv = std::move(*srv);
    lobby::server& server = *s->srv;
    std::thread serving;
    struct shutdown {
        lobby::server& srv;
        std::thread& t;
        ~shutdown() {
            srv.close();
            if (t.joinable()) t.join();
        }
    } const down{server, serving};

    // The gate at the listener's address and the token, as the server's only handler.
    const std::string address = server.address();
    s->gate.reset(new lobby::gate(l.handler(address, *token)));

    // Activity starts now; then the server answers on a thread of its own.
    l.last.store(os::unixNow());
    serving = std::thread([&server, &g = *s->gate] { server.serve(g); });

    // The browser window, then watching; the server keeps answering while a message box is
    // open.
    const std::string lobbyAt = lobbyAddress(address, *token);
    if (announce) announce(lobbyAt);
    if (openApp(lobbyAt)) {
        fail(message::noBrowser);
        return 0;
    }
    watchIdle(l.last, limits, os::unixNow, pauseFor);
    return 0;
}

} // namespace launcher
