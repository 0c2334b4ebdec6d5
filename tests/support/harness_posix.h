// Stand-in programs for the launcher tests on POSIX, and the means to run the real launcher as a
// child process: shell scripts written into a temporary bin folder that record what they were
// given (a browser, a message box, a file chooser, xdg-open), a child process handle that
// never leaves a process behind, the lobby address taken apart, and a look at the children of a
// process. (Requests to the launcher go through tests/support/loopback.h.)
#pragma once

#include "os/path.h"
#include "os/system.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace harness {

using clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline std::string readText(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        s.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return s;
}

inline bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Polls until the condition holds or the time is up; gives the condition's last value.
template <class F> bool waitUntil(F&& cond, clock::duration limit) {
    const auto end = clock::now() + limit;
    for (;;) {
        if (cond()) return true;
        if (clock::now() >= end) return false;
        std::this_thread::sleep_for(20ms);
    }
}

// One call of a stand-in: its arguments after argv[0].
using call = std::vector<std::string>;

// A bin folder of stand-ins, each recording its calls into <rec>/<name>.log: one line per call,
// the arguments separated by the unit separator 0x1f. The scripts name every other program by
// its full path, since PATH holds only this folder.
class standins {
  public:
    standins() {
        EXPECT_FALSE(os::makeDirs(bin, 0700));
        EXPECT_FALSE(os::makeDirs(rec, 0700));
    }

    // Records its arguments and ends with the given status.
    void recorder(const std::string& name, int status = 0) {
        write(name, recordLine(name) + "exit " + std::to_string(status) + "\n");
    }
    // Present and executable, but its interpreter does not exist: the start itself fails.
    void broken(const std::string& name) {
        script(os::join(bin, name), "#!/nonexistent/interpreter\n");
    }
    // A message box and file chooser in the manner of zenity (or kdialog: the same recording).
    // --info (or --msgbox) waits while <rec>/hold exists until <rec>/release does; the file
    // chooser prints <rec>/answer when it exists and ends with 0, else ends with 1 (cancel).
    void dialogs(const std::string& name) {
        write(name, recordLine(name) +
                        "for a in \"$@\"; do\n"
                        "  case \"$a\" in\n"
                        "  --info|--msgbox)\n"
                        "    while [ -e '" +
                        rec + "/hold' ] && [ ! -e '" + rec +
                        "/release' ]; do\n"
                        "      /bin/sleep 0.05\n"
                        "    done\n"
                        "    exit 0 ;;\n"
                        "  --file-selection|--getopenfilename)\n"
                        "    [ -e '" +
                        rec +
                        "/answer' ] || exit 1\n"
                        "    /bin/cat '" +
                        rec +
                        "/answer'\n"
                        "    exit 0 ;;\n"
                        "  esac\n"
                        "done\n"
                        "exit 0\n");
    }

    std::vector<call> calls(const std::string& name) const {
        std::vector<call> out;
        const std::string text = readText(os::join(rec, name + ".log"));
        // A stand-in writes one argument at a time, so a line counts only once its newline is
        // there: a stand-in still writing has not made its call yet.
        std::size_t pos = 0;
        for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', pos)) {
            call c;
            std::string_view line(text.data() + pos, nl - pos);
            while (!line.empty()) {
                auto sep = line.find('\x1f');
                c.emplace_back(line.substr(0, sep));
                line.remove_prefix(sep == std::string_view::npos ? line.size() : sep + 1);
            }
            out.push_back(std::move(c));
            pos = nl + 1;
        }
        return out;
    }

    void touch(const std::string& name) const {
        fixtures::writeFile(os::join(rec, name), std::string_view{});
    }
    void answer(std::string_view path) const {
        fixtures::writeFile(os::join(rec, "answer"), std::string(path) + "\n");
    }

    static void script(const std::string& path, const std::string& text) {
        fixtures::writeFile(path, text);
        ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    }

    fixtures::tempDir dir;
    const std::string bin = dir / "bin";
    const std::string rec = dir / "rec";

  private:
    std::string recordLine(const std::string& name) const {
        return "#!/bin/sh\n"
               "{ for a in \"$@\"; do printf '%s\\037' \"$a\"; done; printf '\\n'; } >> '" +
               os::join(rec, name + ".log") + "'\n";
    }
    void write(const std::string& name, const std::string& body) {
        script(os::join(bin, name), body);
    }
};

// A child process that is killed and collected when the handle goes, so no test leaves one.
class process {
  public:
    process() = default;
    process(const process&) = delete;
    process& operator=(const process&) = delete;
    ~process() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            int st;
            ::waitpid(pid_, &st, 0);
        }
    }

    // Starts program with argv[0] only, the given environment and working folder; `chdirs` are
    // further relative steps into a folder too deep to name in one path.
    bool start(const std::string& program, const std::vector<std::string>& env,
               const std::string& cwd, const std::vector<std::string>& chdirs = {}) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
        for (const auto& step : chdirs)
            posix_spawn_file_actions_addchdir_np(&fa, step.c_str());
        std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};
        std::vector<char*> envp;
        for (const auto& e : env)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        started_ = clock::now();
        const int rc = posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) pid_ = -1;
        return rc == 0;
    }

    // Starts program as start() does (no extra steps), with RLIMIT_NOFILE set to `limit`, soft
    // and hard, and `inherited` extra descriptors open on the null device (3, 4, ...) besides
    // the three standard ones; nothing else of this process is passed on.
    bool startLimited(const std::string& program, const std::vector<std::string>& env,
                      const std::string& cwd, rlim_t limit, int inherited) {
        std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};
        const auto envp = pointers(env);
        if (!forkLimited(cwd, limit, inherited)) return pid_ > 0;
        // Only async-signal-safe calls until the exec.
        ::execve(program.c_str(), argv.data(), const_cast<char* const*>(envp.data()));
        ::_exit(123);
    }

    // Runs `body` in a child of this process made by fork(), set up as startLimited() sets up
    // its program, with the environment replaced by env; the child ends with body's result.
    // Call it while this process runs no other thread: the child goes on from a copy of this
    // one, in which a lock held by another thread at the fork would stay taken.
    template <class F>
    bool runLimited(F&& body, const std::vector<std::string>& env, const std::string& cwd,
                    rlim_t limit, int inherited) {
        if (!forkLimited(cwd, limit, inherited)) return pid_ > 0;
        ::clearenv();
        for (const auto& e : env)
            ::putenv(const_cast<char*>(e.c_str()));
        ::_exit(body());
    }

    // The exit status once the process has ended within the limit (-1: killed by a signal).
    std::optional<int> wait(clock::duration limit) {
        const auto end = clock::now() + limit;
        while (!status_) {
            int st = 0;
            const pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                ended_ = clock::now();
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
                break;
            }
            if (r < 0 || clock::now() >= end) break;
            std::this_thread::sleep_for(20ms);
        }
        return status_;
    }
    bool running() { return !wait(0s); }

    pid_t pid() const { return pid_; }
    clock::time_point started() const { return started_; }
    clock::time_point ended() const { return ended_; }

  private:
    static std::vector<const char*> pointers(const std::vector<std::string>& texts) {
        std::vector<const char*> p;
        for (const auto& t : texts)
            p.push_back(t.c_str());
        p.push_back(nullptr);
        return p;
    }
    // Forks; true in the child once its descriptors, limit and working folder are set (it ends
    // with 120 to 122 when that fails), false in this process (pid_ is the child's, or -1).
    bool forkLimited(const std::string& cwd, rlim_t limit, int inherited) {
        started_ = clock::now();
        pid_ = ::fork();
        if (pid_ != 0) return false;
        // Only async-signal-safe calls.
        const int null = ::open("/dev/null", O_RDONLY);
        if (null < 0 || ::dup2(null, 0) < 0 || ::close_range(3, ~0u, 0) != 0) ::_exit(120);
        for (int i = 0; i < inherited; ++i)
            if (::open("/dev/null", O_RDONLY) != 3 + i) ::_exit(121);
        const rlimit r{limit, limit};
        if (::setrlimit(RLIMIT_NOFILE, &r) != 0 || ::chdir(cwd.c_str()) != 0) ::_exit(122);
        return true;
    }

    pid_t pid_ = -1;
    std::optional<int> status_;
    clock::time_point started_, ended_;
};

// The environment for a launcher run: PATH is the stand-ins' bin folder alone; the sanitizer
// settings of the test run are passed on.
inline std::vector<std::string> launcherEnv(const std::string& bin,
                                            const std::vector<std::string>& more) {
    std::vector<std::string> env{"PATH=" + bin};
    for (const auto& e : os::environment())
        if (e.starts_with("ASAN_OPTIONS=") || e.starts_with("UBSAN_OPTIONS=") ||
            e.starts_with("LSAN_OPTIONS="))
            env.push_back(e);
    env.insert(env.end(), more.begin(), more.end());
    return env;
}

// The built programs, found from this test's own place in the build folder.
inline std::string buildDir() {
    auto exe = os::executablePath();
    EXPECT_TRUE(exe.has_value());
    return os::dirName(os::dirName(exe.value_or("")));
}
inline std::string launcherBinary() {
    return os::join(buildDir(), "launcher", "quarn-pellmar");
}
inline std::string demoBinary() {
    return os::join(buildDir(), "tools/demo", "quarn-demo");
}

// The lobby address as the launcher hands it to a browser, taken apart.
struct lobbyAddress {
    std::string text, host, token;
    int port = 0;
};
// "http://127.0.0.1:<port>/<48 lowercase hex>/" and nothing else.
inline std::optional<lobbyAddress> parseAddress(const std::string& text) {
    constexpr std::string_view scheme = "http://127.0.0.1:";
    if (!text.starts_with(scheme)) return std::nullopt;
    std::size_t i = scheme.size();
    int port = 0;
    const std::size_t digits = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - digits < 5)
        port = port * 10 + (text[i++] - '0');
    if (i == digits || port == 0 || port > 65535 || i >= text.size() || text[i] != '/')
        return std::nullopt;
    const std::string host = text.substr(7, i - 7);
    const std::string token = text.substr(i + 1, 48);
    if (token.size() != 48 || text.size() != i + 1 + 48 + 1 || text.back() != '/')
        return std::nullopt;
    for (char c : token)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    return lobbyAddress{text, host, token, port};
}

// The children of a process, with their state letters ("Z" for a zombie), from /proc.
struct childInfo {
    pid_t pid;
    char state;
};
// The processes of a process group that have not ended (zombies do not count), from /proc.
inline int liveInGroup(pid_t group) {
    int n = 0;
    DIR* d = ::opendir("/proc");
    if (!d) return -1;
    while (dirent* e = ::readdir(d)) {
        if (std::atoi(e->d_name) <= 0) continue;
        const std::string stat = readText("/proc/" + std::string(e->d_name) + "/stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 4 > stat.size()) continue;
        const char state = stat[close + 2];
        int ppid = 0, pgrp = 0;
        if (std::sscanf(stat.c_str() + close + 3, "%d %d", &ppid, &pgrp) != 2) continue;
        if (pgrp == group && state != 'Z' && state != 'X') ++n;
    }
    ::closedir(d);
    return n;
}

inline std::vector<childInfo> childrenOf(pid_t parent) {
    std::vector<childInfo> out;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        const pid_t pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        const std::string stat = readText("/proc/" + std::string(e->d_name) + "/stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 4 > stat.size()) continue;
        char state = stat[close + 2];
        const pid_t ppid = std::atoi(stat.c_str() + close + 4);
        if (ppid == parent) out.push_back({pid, state});
    }
    ::closedir(d);
    return out;
}

} // namespace harness
