// The real launcher program, run as a child process with a controlled environment and stand-in
// programs on PATH: the five start-up messages each with its condition, the browser order and
// arguments, the lobby address and the data folder. (Its idle exit in real time is
// launcher_idle_posix_test.cpp.)
#include "launcher/startup.h"
#include "tests/support/harness_posix.h"
#include "tests/support/loopback.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>

namespace {

using harness::call;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string captionArg = "--title=" + std::string(launcher::caption);

std::string textArg(std::string_view message) {
    return "--text=" + std::string(message);
}

// One launcher start in a fresh temporary world: stand-ins, a cache folder and a home.
struct world {
    harness::standins s;
    fixtures::tempDir place;
    const std::string cache = place / "cache";
    const std::string home = place / "home";
    const std::string data = cache + "/TORVENHALDE/QuarnPellmar";
    harness::process p;

    world() {
        EXPECT_FALSE(os::makeDirs(home, 0700));
        s.dialogs("zenity");
    }

    std::vector<std::string> env(const std::vector<std::string>& more = {}) const {
        std::vector<std::string> e{"XDG_CACHE_HOME=" + cache, "HOME=" + home};
        e.insert(e.end(), more.begin(), more.end());
        return harness::launcherEnv(s.bin, e);
    }
    bool start(const std::vector<std::string>& env) {
        return p.start(harness::launcherBinary(), env, place.path());
    }
    bool start() { return start(env()); }

    // The lobby address from the first call of a stand-in ("--app=<address>" or the address).
    std::optional<harness::lobbyAddress> addressFrom(const std::string& name) {
        if (!harness::waitUntil([&] { return !s.calls(name).empty() || !p.running(); }, 30s))
            return std::nullopt;
        const auto calls = s.calls(name);
        if (calls.empty() || calls[0].empty()) return std::nullopt;
        std::string a = calls[0][0];
        if (a.starts_with("--app=")) a.erase(0, 6);
        return harness::parseAddress(a);
    }

    // Exactly one message box with the caption and this text, and the launcher ended with 0.
    void expectMessageAndEnd(std::string_view message) {
        const auto status = p.wait(60s);
        ASSERT_TRUE(status.has_value()) << "the launcher did not end";
        EXPECT_EQ(*status, 0);
        EXPECT_EQ(s.calls("zenity"), (std::vector<call>{{"--info", captionArg, textArg(message)}}));
    }
};

// Every entry below a folder: kind, permission bits, size and modification time.
std::map<std::string, std::string> snapshot(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        out[fs::relative(e.path(), dir).string()] =
            std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
            std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    }
    return out;
}

unsigned modeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// --- the five messages ------------------------------------------------------------------------

TEST(LauncherRun, NoLocalCacheFolderFirstMessageAndNothingTouched) {
    struct row {
        const char* name;
        std::vector<std::string> env; // instead of the world's XDG_CACHE_HOME and HOME
    };
    const row rows[] = {
        {"neither variable", {}},
        {"empty home", {"HOME="}},
        {"relative home", {"HOME=spieler"}},
        {"relative cache, relative home", {"XDG_CACHE_HOME=cache", "HOME=spieler"}},
        {"home on a share", {"HOME=//x"}},
        {"cache on a share", {"XDG_CACHE_HOME=//srv/cache"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        world w;
        w.s.recorder("microsoft-edge");
        w.s.recorder("xdg-open");
        ASSERT_TRUE(w.start(harness::launcherEnv(w.s.bin, r.env)));
        w.expectMessageAndEnd(launcher::message::noStorage);
        EXPECT_TRUE(w.s.calls("microsoft-edge").empty());
        EXPECT_TRUE(w.s.calls("xdg-open").empty());
        // No folder anywhere: not in the working folder (where a relative one would land).
        EXPECT_EQ(snapshot(w.place.path()),
                  (std::map<std::string, std::string>{{"home", snapshot(w.place.path())["home"]}}));
        EXPECT_FALSE(harness::exists("/x/.cache/TORVENHALDE"));
        EXPECT_FALSE(harness::exists("/srv/cache/TORVENHALDE"));
    }
}

TEST(LauncherRun, AFileWhereTheDataFolderBelongsSecondMessage) {
    for (std::string blocked : {"TORVENHALDE", "TORVENHALDE/QuarnPellmar"}) {
        SCOPED_TRACE(blocked);
        world w;
        w.s.recorder("microsoft-edge");
        const std::string file = w.cache + "/" + blocked;
        ASSERT_FALSE(os::makeDirs(os::dirName(file), 0700));
        fixtures::writeFile(file, std::string_view("kein Ordner"));
        ASSERT_TRUE(w.start());
        w.expectMessageAndEnd(launcher::message::noFolder);
        EXPECT_TRUE(w.s.calls("microsoft-edge").empty());
        EXPECT_EQ(harness::readText(file), "kein Ordner");
    }
}

// A chain of folders whose full path is longer than the system lets a process name its own
// executable by (PATH_MAX): the launcher copied to its end cannot learn its own path.
struct deepFolder {
    explicit deepFolder(std::string base) : base_(std::move(base)) {
        const std::string name(200, 'd');
        EXPECT_FALSE(os::makeDirs(base_, 0700));
        int fd = ::open(base_.c_str(), O_DIRECTORY | O_CLOEXEC);
        for (int i = 0; i < 25 && fd >= 0; ++i) {
            EXPECT_EQ(::mkdirat(fd, name.c_str(), 0700), 0);
            const int next = ::openat(fd, name.c_str(), O_DIRECTORY | O_CLOEXEC);
            ::close(fd);
            fd = next;
            steps.push_back(name);
        }
        EXPECT_GE(fd, 0);
        const auto bytes = fixtures::readFile(harness::launcherBinary());
        const int out =
            ::openat(fd, "quarn-pellmar", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
        EXPECT_GE(out, 0);
        EXPECT_EQ(::write(out, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(out);
        ::close(fd);
    }
    ~deepFolder() {
        // Removed from the bottom up by relative names, which is the only way to reach it.
        std::vector<int> fds{::open(base_.c_str(), O_DIRECTORY | O_CLOEXEC)};
        for (const auto& s : steps)
            fds.push_back(::openat(fds.back(), s.c_str(), O_DIRECTORY | O_CLOEXEC));
        ::unlinkat(fds.back(), "quarn-pellmar", 0);
        for (std::size_t i = steps.size(); i-- > 0;) {
            ::close(fds[i + 1]);
            ::unlinkat(fds[i], steps[i].c_str(), AT_REMOVEDIR);
        }
        ::close(fds[0]);
    }
    std::string base_;
    std::vector<std::string> steps;
};

TEST(LauncherRun, OwnPathUnknownThirdMessage) {
    world w;
    w.s.recorder("microsoft-edge");
    deepFolder deep(w.place / "tief");
    ASSERT_TRUE(w.p.start("./quarn-pellmar", w.env(), w.place / "tief", deep.steps));
    w.expectMessageAndEnd(launcher::message::noStart);
    EXPECT_TRUE(w.s.calls("microsoft-edge").empty());
    EXPECT_EQ(modeOf(w.data), 0700u) << "the data folder comes first";
}

TEST(LauncherRun, NoLoopbackPortFourthMessage) {
    // In a network namespace of its own whose whole port range is taken, listening on port 0
    // fails. The port is held by a socket that the launcher itself inherits.
    world w;
    w.s.recorder("microsoft-edge");
    const std::string program = harness::launcherBinary();
    const auto env = w.env();
    std::vector<char*> envp;
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    const std::string cwd = w.place.path();

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::unshare(CLONE_NEWNET) != 0) ::_exit(90);
        const int range = ::open("/proc/sys/net/ipv4/ip_local_port_range", O_WRONLY);
        if (range < 0 || ::write(range, "40000 40000\n", 12) != 12) ::_exit(91);
        ::close(range);
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(40000);
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
            ::listen(s, 1) != 0)
            ::_exit(92);
        if (::chdir(cwd.c_str()) != 0) ::_exit(93);
        ::execve(program.c_str(), argv, envp.data());
        ::_exit(94);
    }
    int status = 0;
    bool ended = harness::waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60s);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        FAIL() << "the launcher did not end";
    }
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 90) GTEST_SKIP() << "no network namespace may be made here";
    ASSERT_LT(WEXITSTATUS(status), 90) << "setting up the taken port range failed";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(w.s.calls("zenity"),
              (std::vector<call>{{"--info", captionArg, textArg(launcher::message::noPort)}}));
    EXPECT_TRUE(w.s.calls("microsoft-edge").empty());
}

TEST(LauncherRun, NoBrowserFifthMessageWhileTheLobbyStillAnswers) {
    world w;
    w.s.recorder("xdg-open", 3); // the default handler refuses
    w.s.touch("hold");           // the box stays open until the test closes it
    ASSERT_TRUE(w.start());
    const auto address = w.addressFrom("xdg-open");
    ASSERT_TRUE(address.has_value()) << "xdg-open was not asked";
    ASSERT_EQ(w.s.calls("xdg-open"), (std::vector<call>{{address->text}}));
    ASSERT_TRUE(harness::waitUntil([&] { return !w.s.calls("zenity").empty(); }, 30s));
    EXPECT_EQ(w.s.calls("zenity"),
              (std::vector<call>{{"--info", captionArg, textArg(launcher::message::noBrowser)}}));

    for (int i = 0; i < 2; ++i) {
        const auto page = loopback::get(address->port, "/" + address->token + "/", address->host);
        EXPECT_EQ(loopback::statusOf(page), 200);
        const std::string type =
            page ? std::string((*page)[boost::beast::http::field::content_type]) : "";
        EXPECT_TRUE(type.starts_with("text/html")) << type;
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_TRUE(w.p.running());

    w.s.touch("release");
    const auto status = w.p.wait(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_FALSE(loopback::get(address->port, "/" + address->token + "/", address->host))
        << "the listener outlived the launcher";
}

// --- the browser window and the lobby address -------------------------------------------------

TEST(LauncherRun, BrowserOrderArgumentsAndAFreshAddressEachStart) {
    enum kind { absent, works, broken };
    struct row {
        const char* name;
        kind edge, chrome, chromium;
        const char* expected;
    };
    const row rows[] = {
        {"Edge first", works, works, works, "microsoft-edge"},
        {"Edge fails: Chrome", broken, works, works, "google-chrome"},
        {"Chromium last", absent, broken, works, "chromium"},
        {"Edge again", works, absent, absent, "microsoft-edge"},
    };
    std::set<std::string> tokens;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        world w;
        const std::pair<const char*, kind> browsers[] = {
            {"microsoft-edge", r.edge}, {"google-chrome", r.chrome}, {"chromium", r.chromium}};
        for (auto [name, k] : browsers) {
            if (k == works) w.s.recorder(name);
            if (k == broken) w.s.broken(name);
        }
        w.s.recorder("xdg-open");
        ASSERT_TRUE(w.start());
        const auto address = w.addressFrom(r.expected);
        ASSERT_TRUE(address.has_value())
            << "no lobby address of the form http://127.0.0.1:PORT/TOKEN/";
        tokens.insert(address->token);
        EXPECT_EQ(w.s.calls(r.expected),
                  (std::vector<call>{{"--app=" + address->text, "--window-size=1390,874"}}));
        for (auto name : {"microsoft-edge", "google-chrome", "chromium", "xdg-open"})
            if (std::string_view(name) != r.expected) {
                EXPECT_TRUE(w.s.calls(name).empty()) << name;
            }

        const auto page = loopback::get(address->port, "/" + address->token + "/", address->host);
        EXPECT_EQ(loopback::statusOf(page), 200);
        // The browser that ended is collected: no zombie stays beside the running launcher.
        EXPECT_TRUE(
            harness::waitUntil([&] { return harness::childrenOf(w.p.pid()).empty(); }, 10s));
        EXPECT_TRUE(w.p.running());

        // A new data folder: both levels owner-only; the store folder is only named.
        EXPECT_EQ(modeOf(w.cache + "/TORVENHALDE"), 0700u);
        EXPECT_EQ(modeOf(w.data), 0700u);
        EXPECT_FALSE(harness::exists(w.data + "/Versionen"));
    }
    EXPECT_EQ(tokens.size(), std::size(rows)) << "a token came twice";
}

TEST(LauncherRun, AnExistingDataFolderIsUsedAsItIs) {
    world w;
    w.s.recorder("chromium");
    // Reached through HOME, since a relative XDG_CACHE_HOME does not count.
    const std::string data = w.home + "/.cache/TORVENHALDE/QuarnPellmar";
    ASSERT_FALSE(os::makeDirs(data + "/Versionen/5.8.1", 0700));
    ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
    fixtures::writeFile(data + "/notiz.txt", std::string_view("bleibt"));
    fixtures::writeFile(data + "/Versionen/5.8.1/Quarn-Pellmar.exe", fixtures::content(3000));
    const auto before = snapshot(w.home);

    ASSERT_TRUE(
        w.start(harness::launcherEnv(w.s.bin, {"XDG_CACHE_HOME=relativ", "HOME=" + w.home})));
    ASSERT_TRUE(w.addressFrom("chromium").has_value());
    EXPECT_TRUE(w.p.running());
    EXPECT_EQ(snapshot(w.home), before);
    EXPECT_FALSE(harness::exists(w.place / "relativ"));
}

} // namespace
