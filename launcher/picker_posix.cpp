// The file chooser on POSIX: zenity, else kdialog, with the dialog's title and filter; the path
// comes back on the chooser's standard output. A chooser still open when the launcher ends is
// ended with it (posix::endGroups).
#include "launcher/picker.h"
#include "launcher/spawn_posix.h"
#include "os/descriptor_posix.h"
#include "os/eintr_posix.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace launcher {

namespace {

using fd = os::descriptor;

// Runs the chooser and gives what it printed, or empty when it was cancelled or failed.
std::string answerOf(const std::string& program, std::vector<std::string> args) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return {};
    fd in(ends[0]), out(ends[1]);
    // In a process group of its own, which ends with the launcher if the chooser is still open.
    auto pid = posix::spawn(
        {.program = program, .args = std::move(args), .out = out.get(), .ownGroup = true});
    out.reset(); // the chooser holds the only writing end now
    if (!pid) return {};
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = os::uninterrupted([&] { return ::read(in.get(), buf, sizeof buf); });
        if (n <= 0) break; // the chooser has ended, or the pipe failed
        text.append(buf, static_cast<std::size_t>(n));
    }
    in.reset();
    if (posix::wait(*pid) != 0) return {};
    text.resize(std::min(text.find('\0'), text.size()));
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

} // namespace

std::string pickPackage() {
    const std::string title(pickerTitle), name(filterName);
    if (auto zenity = posix::findProgram("zenity"); !zenity.empty())
        return answerOf(zenity, {"--file-selection", "--title=" + title,
                                 "--file-filter=" + name + " | *.zip *.exe"});
    if (auto kdialog = posix::findProgram("kdialog"); !kdialog.empty())
        return answerOf(kdialog,
                        {"--title", title, "--getopenfilename", ".", "*.zip *.exe|" + name});
    return {};
}

} // namespace launcher
