// The message box on POSIX: zenity, else kdialog, else a line on standard error (on a terminal,
// closed with Enter).
#include "launcher/spawn_posix.h"
#include "launcher/startup.h"

#include <cstdio>
#include <unistd.h>

namespace launcher {

namespace {

// Shows the box with one program and waits for it to close. False when the program could not
// show it (not started, or ended with an error rather than OK or close).
bool showWith(const std::string& program, std::vector<std::string> args) {
    auto pid = posix::spawn({.program = program, .args = std::move(args)});
    if (!pid) return false;
    const int status = posix::wait(*pid);
    return status == 0 || status == 1;
}

} // namespace

void fail(std::string_view text) {
    const std::string t(text), c(caption);
    if (auto zenity = posix::findProgram("zenity"); !zenity.empty())
        if (showWith(zenity, {"--info", "--title=" + c, "--text=" + t})) return;
    if (auto kdialog = posix::findProgram("kdialog"); !kdialog.empty())
        if (showWith(kdialog, {"--title", c, "--msgbox", t})) return;
    std::fprintf(stderr, "%s: %s\n", c.c_str(), t.c_str());
    // On a terminal the line stands for the box: it stays open until Enter (or the end of the
    // input), and meanwhile the lobby goes on answering, as it does while a box is shown.
    if (::isatty(STDIN_FILENO)) {
        std::fputs("(Eingabetaste schließt die Meldung.)\n", stderr);
        for (int ch = 0; ch != EOF && ch != '\n';)
            ch = std::getchar();
    }
}

} // namespace launcher
