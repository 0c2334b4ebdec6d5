// The portable parts of the game start, pure text work that both builds test: the game's
// environment and the Windows command line that starts it.
#include "launcher/game.h"

#include "os/text.h"

namespace launcher {

namespace {

// The name of a "NAME=value" entry: everything before the first "=" that is not its first
// character.
std::string_view nameOf(std::string_view entry) {
    auto eq = entry.find('=', entry.empty() ? 0 : 1);
    return entry.substr(0, eq);
}

} // namespace

std::vector<std::string> gameEnvironment(std::span<const std::string> inherited,
                                         std::string_view origin) {
    std::vector<std::string> env;
    env.reserve(inherited.size() + 1);
    for (const auto& e : inherited)
        if (!os::equalsIgnoringCase(nameOf(e), originName)) env.push_back(e);
    std::string own(originName);
    own += '=';
    own += origin;
    env.push_back(std::move(own));
    return env;
}

std::string commandLine(std::span<const std::string> args) {
    std::string line;
    for (const auto& a : args) {
        if (&a == args.data()) {
            // The program itself is split by quotes alone (a Windows path holds no quote).
            line += '"';
            line += a;
            line += '"';
            continue;
        }
        line += ' ';
        if (!a.empty() && a.find_first_of(" \t\n\v\"") == std::string::npos) {
            line += a;
            continue;
        }
        line += '"';
        std::size_t slashes = 0;
        for (char c : a) {
            if (c == '\\') {
                ++slashes;
                continue;
            }
            // Backslashes count double only before a quote.
            line.append(c == '"' ? 2 * slashes + 1 : slashes, '\\');
            slashes = 0;
            line += c;
        }
        line.append(2 * slashes, '\\'); // before the closing quote
        line += '"';
    }
    return line;
}

} // namespace launcher
