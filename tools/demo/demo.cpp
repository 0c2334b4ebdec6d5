// The demo game's portable part: shows its message, or, in the tests' mode, appends one JSON line
// that records how it was started.
#include "tools/demo/demo.h"

#include "os/system.h"
#include "os/text.h"

#include <nlohmann/json.hpp>

namespace demo {

namespace {

// The variable through which the launcher tells the game its folder.
constexpr std::string_view originName = "QUARN_PELLMAR_ORIGIN";

// True for an entry "NAME=value" whose name is originName in any letter case (as Windows
// compares names): the record shows every such entry the game was given.
bool isOriginEntry(std::string_view entry) {
    return entry.size() > originName.size() && entry[originName.size()] == '=' &&
           os::equalsIgnoringCase(entry.substr(0, originName.size()), originName);
}

} // namespace

int run() {
    const std::string origin = os::getEnv(std::string(originName));
    const std::string text = "Die Demo von Quarn Pellmar läuft.\n\nGestartet vom Launcher in:\n" +
                             (origin.empty() ? std::string("(keinem Launcher-Ordner)") : origin);
    const std::string recordPath = os::getEnv("QUARN_DEMO_RECORD");
    if (recordPath.empty()) {
        show("Quarn Pellmar \u2014 Morlenwerk (Demo)", text);
        return 0;
    }

    const started how = observe();
    nlohmann::ordered_json record;
    record["cwd"] = how.cwd;
    record["argv"] = how.argv;
    record["origin"] = origin;
    auto entries = nlohmann::json::array();
    for (const auto& e : os::environment())
        if (isOriginEntry(e)) entries.push_back(e);
    record["originEntries"] = entries;
    record["nullStdio"] = {how.nullStdio[0], how.nullStdio[1], how.nullStdio[2]};
    record["message"] = text;
    return appendLine(recordPath,
                      record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n")
               ? 0
               : 1;
}

} // namespace demo
