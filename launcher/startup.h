// The launcher's life from program entry to its end: the data folder, the one lobby record, a
// fresh URL token, the loopback server on a thread of its own, the browser window, and the idle
// watchdog that ends the program two minutes after the last accepted request. Any failure before
// the page is open is shown in a message box, after which the program ends.
#pragma once

#include "lobby/server.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace launcher {

// The caption of every message box: two spaces on each side of the bullet.
inline constexpr std::string_view caption = "Quarn Pellmar  \u2022  TORVENHALDE";

// What the player reads when start-up fails, one text per failure.
namespace message {
inline constexpr std::string_view noStorage = "Kein lokaler Speicher verfügbar.";
inline constexpr std::string_view noFolder = "Quarn Pellmar kann den Spielordner nicht öffnen.";
inline constexpr std::string_view noStart = "Der Launcher konnte nicht gestartet werden.";
inline constexpr std::string_view noPort = "Lokaler Launcher-Port nicht verfügbar.";
inline constexpr std::string_view noBrowser = "Bitte Edge oder Chrome öffnen.";
} // namespace message

// The two arguments every browser candidate is started with, after "--app=" and the address.
inline constexpr std::string_view windowSize = "--window-size=1390,874";

// 24 bytes from the system's secure random source as 48 lowercase hexadecimal characters, high
// half first. A failing source is reported; there is no weaker fallback.
std::expected<std::string, std::error_code> urlToken();

// The per-user cache folder as the platform names it ("LocalAppData" on Windows;
// XDG_CACHE_HOME when absolute, else $HOME/.cache elsewhere), unchecked and uncleaned; empty when
// it cannot be had.
std::string cacheFolder();
// cache/TORVENHALDE/QuarnPellmar, cleaned.
std::string dataFolder(std::string_view cache);
// data/Versionen, cleaned.
std::string storeFolder(std::string_view data);
// "http://<address>/<token>/".
std::string lobbyAddress(std::string_view address, std::string_view token);

// The launcher's limits. The defaults are the program's: it reads no command line, no settings
// and no variable of its own, so nothing outside can change them; the tests pass shorter ones.
struct settings {
    // The loopback server's limits.
    lobby::serverSettings server{};
    // After this long without an accepted request the launcher ends. The watchdog compares whole
    // seconds, as `last` holds them, so the end comes between idle - 1 s and idle + pause after
    // the last accepted request.
    std::chrono::seconds idle{120};
    // The watchdog's sleep between two looks at the clock.
    std::chrono::milliseconds pause{3000};
};

// Watches `last` (Unix seconds of the last accepted request) against the clock: tests at once,
// then after every pause, and returns as soon as now - last reaches the limit. The clock and the
// pause are passed in; the program reaches it through watchIdle.
void watchdog(const std::atomic<std::int64_t>& last, std::chrono::seconds limit,
              const std::function<std::int64_t()>& now, const std::function<void()>& pause);
// The watchdog as the program runs it: the limit is settings::idle as it stands, and each pause
// sleeps settings::pause. The pause never comes off the limit: the end comes at the first look
// that sees now - last reach settings::idle, in the whole seconds that `last` holds. run()
// passes the wall clock and a sleep of the thread; the tests pass a clock that the sleep moves.
void watchIdle(const std::atomic<std::int64_t>& last, const settings& limits,
               const std::function<std::int64_t()>& now,
               const std::function<void(std::chrono::milliseconds)>& sleep);

// The program's sleep between two looks of the watchdog, on the platform's own call.
void pauseFor(std::chrono::milliseconds d);

// Shows a modal information box with the caption and the text, one OK button and no owner
// window, and returns when the player closes it.
void fail(std::string_view text);

// Opens the lobby address in an app-mode window of Edge or Chrome, else with the default handler
// of web addresses. Gives errNoBrowser when nothing could be started.
std::error_code openApp(const std::string& address);
// The error of openApp, text "Kein Browser" (it never reaches the player).
const std::error_code& errNoBrowser();

// The whole program: start-up, then the message box or the watchdog, then the shutdown, with the
// limits given. The exit status is 0 on every way out. `announce`, when given, is called once
// with the lobby address as soon as the server answers, before the browser is asked (the Linux
// program prints it for a terminal user; the Windows program has no console). Called once in a
// process: what the server's threads may still touch is kept until the process ends.
int run(const settings& limits = {}, const std::function<void(const std::string&)>& announce = {});

} // namespace launcher
