// The game's environment and command line, on both builds.
#include "launcher/game.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// The name is everything before the '=', compared whole and without regard to letter case, so
// three spellings of the origin go, even the one with an empty value. A longer or shorter name
// stays, and so does an entry that starts with '=', the form Windows uses for its per-drive
// folders.
TEST(LauncherGameEnvironment, InheritedInOrderOriginLastAndOnlyOnce) {
    const std::vector<std::string> inherited = {
        "=C:=C:\\Spiele",
        "PATH=C:\\Windows",
        "quarn_pellmar_origin=x",
        "HOME=/home/a",
        "QUARN_PELLMAR_ORIGIN=/alt",
        "Quarn_Pellmar_Origin=",
        "QUARN_PELLMAR_ORIGIN_2=bleibt",
        "XQUARN_PELLMAR_ORIGIN=bleibt",
        "QUARN_PELLMAR_ORIGI=bleibt",
        "=QUARN_PELLMAR_ORIGIN=bleibt",
    };
    EXPECT_EQ(launcher::gameEnvironment(inherited, "C:\\Quarn Pellmar"),
              (std::vector<std::string>{
                  "=C:=C:\\Spiele",
                  "PATH=C:\\Windows",
                  "HOME=/home/a",
                  "QUARN_PELLMAR_ORIGIN_2=bleibt",
                  "XQUARN_PELLMAR_ORIGIN=bleibt",
                  "QUARN_PELLMAR_ORIGI=bleibt",
                  "=QUARN_PELLMAR_ORIGIN=bleibt",
                  "QUARN_PELLMAR_ORIGIN=C:\\Quarn Pellmar",
              }));
    // Nothing inherited still yields the one origin entry.
    EXPECT_EQ(launcher::gameEnvironment({}, "/opt/q"),
              (std::vector<std::string>{"QUARN_PELLMAR_ORIGIN=/opt/q"}));
}

TEST(LauncherCommandLine, QuotesAsTheCRuntimeSplits) {
    struct row {
        std::vector<std::string> args;
        std::string line;
    };
    // Backslashes are doubled just where a quote follows them. The text a\"b holds one backslash
    // before its quote: that becomes two, a third escapes the quote, and the argument is wrapped
    // in quotes. A trailing backslash in a quoted argument is doubled too, or it would escape the
    // closing quote; a\\b has no quote or space and passes unchanged.
    const row rows[] = {
        {{"C:\\Spiele\\Quarn-Pellmar.exe"}, "\"C:\\Spiele\\Quarn-Pellmar.exe\""},
        {{"C:\\Program Files\\x.exe"}, "\"C:\\Program Files\\x.exe\""},
        {{"C:\\b.exe", "--app=http://127.0.0.1:5/t/", "--window-size=1390,874"},
         "\"C:\\b.exe\" --app=http://127.0.0.1:5/t/ --window-size=1390,874"},
        {{"p", ""}, "\"p\" \"\""},
        {{"p", "a b"}, "\"p\" \"a b\""},
        {{"p", "say \"hi\""}, "\"p\" \"say \\\"hi\\\"\""},
        {{"p", "C:\\dir with space\\"}, "\"p\" \"C:\\dir with space\\\\\""},
        {{"p", "a\\\\b"}, "\"p\" a\\\\b"},
        {{"p", "a\\\"b"}, "\"p\" \"a\\\\\\\"b\""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.line);
        EXPECT_EQ(launcher::commandLine(r.args), r.line);
    }
}

} // namespace
