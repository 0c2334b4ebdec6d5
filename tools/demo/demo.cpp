#include "tools/demo/demo.h"

#include "os/system.h"

#include <nlohmann/json.hpp>

namespace demo {

namespace {

bool isOriginName(const std::string& entry) {
    static constexpr std::string_view name = "QUARN_PELLMAR_ORIGIN";
    if (entry.size() <= name.size() || entry[name.size()] != '=') return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = entry[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != name[i]) return false;
    }
    return true;
}

} // namespace

int run() {
    const std::string origin = os::getEnv("QUARN_PELLMAR_ORIGIN");
    const std::string text = "Die Demo von Quarn Pellmar läuft.\n\nGestartet vom Launcher in:\n" +
                             (origin.empty() ? std::string("(keinem Launcher-Ordner)") : origin);
    const std::string record = os::getEnv("QUARN_DEMO_RECORD");
    if (record.empty()) {
        show("Quarn Pellmar \u2014 Morlenwerk (Demo)", text);
        return 0;
    }

    const started s = observe();
    nlohmann::ordered_json j;
    j["cwd"] = s.cwd;
    j["argv"] = s.argv;
    j["origin"] = origin;
    auto entries = nlohmann::json::array();
    for (const auto& e : os::environment())
        if (isOriginName(e)) entries.push_back(e);
    j["originEntries"] = entries;
    j["nullStdio"] = {s.nullStdio[0], s.nullStdio[1], s.nullStdio[2]};
    j["message"] = text;
    return appendLine(record,
                      j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n")
               ? 0
               : 1;
}

} // namespace demo
