// The game starter: a verified game executable started as a process of its own, in its own
// folder, with no arguments, the null device for its standard streams, and the launcher's
// environment plus the origin variable naming the launcher's folder. The launcher keeps nothing
// of it.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace lobby {
struct lobby;
}

namespace launcher {

inline constexpr std::string_view originName = "QUARN_PELLMAR_ORIGIN";

// The game's environment: every inherited "NAME=value" entry in its order, except one whose
// name is originName in any letter case (as Windows compares names), then
// "QUARN_PELLMAR_ORIGIN=<origin>". A leading "=" belongs to the name (Windows keeps entries such
// as "=C:=C:\\" for the current folder of each drive).
std::vector<std::string> gameEnvironment(std::span<const std::string> inherited,
                                         std::string_view origin);

// A Windows command line that the C runtime splits back into exactly these arguments: the
// program (the first) always in quotes; each other one quoted when it is empty or holds white
// space or a quote, with backslashes doubled before a quote.
std::string commandLine(std::span<const std::string> args);

// Starts the game at `path` (absolute) with the lobby's dir as origin. Gives the start's error
// unchanged; after a successful start the process is let go at once.
std::error_code startGame(const lobby::lobby& l, const std::string& path);

} // namespace launcher
