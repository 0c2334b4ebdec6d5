// Starting other programs on POSIX: a PATH lookup, posix_spawn with an argument vector (never a
// shell), and collecting ended children so that none stays a zombie. Used by the POSIX stand-ins
// for the message box, the browser window, the file chooser and the game start.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace launcher::posix {

// The first executable regular file of that name in an absolute folder of PATH, or empty.
std::string findProgram(std::string_view name);

struct child {
    std::string program{};                         // the full path; also the child's argv[0]
    std::vector<std::string> args{};               // the arguments after argv[0]
    std::string dir{};                             // working folder; empty keeps the launcher's
    const std::vector<std::string>* env = nullptr; // "NAME=value"; null passes the launcher's own
    bool quiet = false;      // standard output and error to the null device too
    int out = -1;            // standard output to this descriptor instead
    bool ownSession = false; // a session of its own, apart from the launcher's terminal
    bool ownGroup = false;   // a process group of its own, ended by endGroups()
};

// Starts the child: standard input is always the null device, no other descriptor of the
// launcher is passed on, signal dispositions and mask start clean. A failing start (missing
// file, no permission, not a program, a working folder that cannot be entered) gives the
// system's error, and nothing of the attempt remains. A child with ownGroup is remembered
// until wait() has seen it end; once endGroups() has run, none is started any more
// (ECANCELED).
std::expected<pid_t, std::error_code> spawn(const child& c);

// Waits for the child to end; its exit status, or -1 when it did not exit normally.
int wait(pid_t pid);

// Collects the child on a detached thread once it ends, without blocking the caller.
void reap(pid_t pid);

// Ends the process group of every ownGroup child that has not been waited for (SIGTERM to the
// whole group, so that what the child started ends too), and lets no other start. Called once
// at the launcher's end: a file chooser left open must not outlive it.
void endGroups() noexcept;

} // namespace launcher::posix
