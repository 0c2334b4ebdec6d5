// The demo game's POSIX parts: how it was started, a zenity box, appending a line, and main.
#include "tools/demo/demo.h"

#include "os/eintr_posix.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

// Reports how the process was started, shows a message through zenity and appends record lines.
// main stores argv in s_argv before it calls run, because observe takes no arguments and reads the
// command line from there. show passes environ on, so zenity runs with the demo's own environment.
extern char** environ;

namespace demo {

namespace {
char** s_argv = nullptr;
}

started observe() {
    started s;
    char buf[PATH_MAX];
    // When getcwd fails, cwd stays empty.
    if (::getcwd(buf, sizeof buf)) s.cwd = buf;
    for (char** a = s_argv; a && *a; ++a)
        s.argv.emplace_back(*a);
    struct stat null {};
    if (::stat("/dev/null", &null) == 0) {
        for (int fd = 0; fd < 3; ++fd) {
            struct stat st {};
            // Comparing st_rdev recognises the null device through whichever node it was opened; a
            // closed descriptor fails fstat and counts as false.
            s.nullStdio[fd] =
                ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == null.st_rdev;
        }
    }
    return s;
}

// zenity when there is one; otherwise the demo shows nothing.
void show(const std::string& title, const std::string& text) {
    // Each option and its value form one argument and no shell is involved, so spaces and line
    // feeds need no quoting.
    std::string t = "--title=" + title, m = "--text=" + text;
    char info[] = "--info";
    char name[] = "zenity";
    char* argv[] = {name, info, t.data(), m.data(), nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "zenity", nullptr, nullptr, argv, environ) != 0) return;
    int status;
    (void)os::uninterrupted([&] { return ::waitpid(pid, &status, 0); });
}

bool appendLine(const std::string& path, const std::string& line) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    // close comes first in the condition so that it also runs after a failed or short write.
    return ::close(fd) == 0 && ok;
}

} // namespace demo

int main(int, char** argv) {
    demo::s_argv = argv;
    return demo::run();
}
