// The POSIX stand-ins of the launcher's Windows operations, called in this process: the message
// box, the browser window, the file chooser, the game start and the cache folder rule. The only
// doubles are the programs on PATH (tests/support/harness_posix.h) and the recording demo game.
#include "launcher/game.h"
#include "launcher/picker.h"
#include "launcher/startup.h"
#include "lobby/lobby.h"
#include "tests/support/harness_posix.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using harness::call;
using namespace std::chrono_literals;

// Sets (or, with nullopt, removes) an environment variable of this process for one test.
class scopedEnv {
  public:
    // The old value is copied before the change, because the pointer from getenv may not survive
    // setenv. An empty old_ means the variable was not set, which is different from being set to
    // an empty text.
    scopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        if (value)
            ::setenv(name_.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    // Restores the state found by the constructor. Objects in one scope are undone in reverse
    // order, so nested changes unwind correctly.
    ~scopedEnv() {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    // A copy would put the old value back a second time, possibly over a newer one.
    scopedEnv(const scopedEnv&) = delete;
    scopedEnv& operator=(const scopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

const std::string captionText(launcher::caption);

// --- fail -----------------------------------------------------------------------------------

TEST(LauncherFail, ZenityShowsAnInformationBoxWithCaptionAndText) {
    harness::standins s;
    s.dialogs("zenity");
    s.dialogs("kdialog");
    scopedEnv path("PATH", s.bin);
    launcher::fail(launcher::message::noPort);
    EXPECT_EQ(s.calls("zenity"),
              (std::vector<call>{{"--info", "--title=" + captionText,
                                  "--text=Lokaler Launcher-Port nicht verfügbar."}}));
    // With both programs present zenity wins, and a box that was shown must not be followed by a
    // second one.
    EXPECT_TRUE(s.calls("kdialog").empty());
}

TEST(LauncherFail, KdialogWhenThereIsNoZenity) {
    harness::standins s;
    s.dialogs("kdialog");
    scopedEnv path("PATH", s.bin);
    launcher::fail(launcher::message::noFolder);
    EXPECT_EQ(s.calls("kdialog"),
              (std::vector<call>{{"--title", captionText, "--msgbox",
                                  "Quarn Pellmar kann den Spielordner nicht öffnen."}}));
}

TEST(LauncherFail, WaitsUntilTheBoxIsClosed) {
    harness::standins s;
    s.dialogs("zenity");
    // The hold file has to exist before the box starts, so that the box stays open until the
    // release file appears.
    s.touch("hold");
    scopedEnv path("PATH", s.bin);
    // Written by the thread that calls fail and read by the test thread, hence atomic.
    std::atomic<bool> returned{false};
    std::thread t([&] {
        launcher::fail(launcher::message::noBrowser);
        returned = true;
    });
    ASSERT_TRUE(harness::waitUntil([&] { return !s.calls("zenity").empty(); }, 10s));
    // The call is already recorded here, so the box is open; the pause gives a fail that does not
    // wait the time to return and set the flag.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(returned) << "fail returned while the box was still open";
    s.touch("release");
    t.join();
    EXPECT_TRUE(returned);
}

TEST(LauncherFail, StandardErrorWhenNoBoxCanBeShown) {
    struct probe {
        const char* name;
        bool zenityFailing; // a zenity that cannot show a box (no display: status 255)
    };
    for (auto p : {probe{"no program", false}, probe{"failing zenity", true}}) {
        SCOPED_TRACE(p.name);
        harness::standins s;
        // Without this the folder on PATH holds no box program at all. With it zenity starts but
        // ends with 255, so a successful start alone must not count as a box that was shown.
        if (p.zenityFailing) s.recorder("zenity", 255);
        scopedEnv path("PATH", s.bin);
        // The capture covers just this one call. The search below is for a part of the text, so
        // other output around the line does no harm.
        testing::internal::CaptureStderr();
        launcher::fail(launcher::message::noStart);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(captionText + ": Der Launcher konnte nicht gestartet werden.\n"),
                  std::string::npos)
            << err;
    }
}

// --- openApp ----------------------------------------------------------------------------------

TEST(LauncherOpenApp, BrowserOrderAndTheFirstStartThatWorks) {
    const std::string address =
        "http://127.0.0.1:4711/0123456789abcdef0123456789abcdef0123456789abcdef/";
    const call args{"--app=" + address, "--window-size=1390,874"};
    enum kind { absent, works, broken };
    // Fields left out of a row keep their defaults: the browser is absent and xdg-open ends with
    // 0.
    struct row {
        const char* name;
        kind edge = absent, chrome = absent, chromium = absent;
        int xdgStatus = 0;    // -1: no xdg-open
        const char* expected; // who got the address; nullptr: nobody
    };
    // clang-format off
    const row rows[] = {
        {.name = "all three: Edge", .edge = works, .chrome = works, .chromium = works, .expected = "microsoft-edge"},
        {.name = "no Edge: Chrome", .chrome = works, .chromium = works, .expected = "google-chrome"},
        {.name = "Edge fails to start: Chrome", .edge = broken, .chrome = works, .chromium = works, .expected = "google-chrome"},
        {.name = "only Chromium", .chromium = works, .expected = "chromium"},
        {.name = "Edge and Chrome broken: Chromium", .edge = broken, .chrome = broken, .chromium = works, .expected = "chromium"},
        {.name = "no browser: xdg-open", .expected = "xdg-open"},
        {.name = "broken browsers: xdg-open", .edge = broken, .chrome = broken, .chromium = broken, .expected = "xdg-open"},
    };
    // clang-format on
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        harness::standins s;
        const std::pair<const char*, kind> browsers[] = {
            {"microsoft-edge", r.edge}, {"google-chrome", r.chrome}, {"chromium", r.chromium}};
        // Absent leaves no file of that name, broken leaves one that cannot be started. In both
        // cases openApp has to move on to the next candidate.
        for (auto [name, k] : browsers) {
            if (k == works) s.recorder(name);
            if (k == broken) s.broken(name);
        }
        if (r.xdgStatus >= 0) s.recorder("xdg-open", r.xdgStatus);
        scopedEnv path("PATH", s.bin);
        EXPECT_FALSE(launcher::openApp(address));
        const std::string who = r.expected;
        // The browser is started, not waited for: give it a moment to write its record.
        harness::waitUntil([&] { return !s.calls(who).empty(); }, 10s);
        // Who was started matters as much as who was not: the other three must have no record. A
        // browser gets the address inside --app plus the window size, while xdg-open gets the bare
        // address, as it takes no browser options.
        for (auto name : {"microsoft-edge", "google-chrome", "chromium", "xdg-open"}) {
            const auto calls = s.calls(name);
            if (name == who && who == "xdg-open")
                EXPECT_EQ(calls, (std::vector<call>{{address}}));
            else if (name == who)
                EXPECT_EQ(calls, (std::vector<call>{args}));
            else
                EXPECT_TRUE(calls.empty()) << name << " was started too";
        }
    }
}

TEST(LauncherOpenApp, NoBrowserAndAFailingDefaultHandlerGiveKeinBrowser) {
    // -1 leaves xdg-open out, 1 and 4 let it start and then fail. To report those two, openApp has
    // to learn the exit status of xdg-open, whereas a browser counts as opened once it has
    // started.
    for (int xdg : {-1, 1, 4}) {
        SCOPED_TRACE(xdg);
        harness::standins s;
        if (xdg >= 0) s.recorder("xdg-open", xdg);
        s.broken("microsoft-edge");
        scopedEnv path("PATH", s.bin);
        const auto ec = launcher::openApp("http://127.0.0.1:1/x/");
        EXPECT_EQ(ec, launcher::errNoBrowser());
        EXPECT_EQ(ec.message(), "Kein Browser");
    }
}

TEST(LauncherOpenApp, AStartedBrowserIsCollectedWhenItEnds) {
    harness::standins s;
    s.recorder("chromium");
    scopedEnv path("PATH", s.bin);
    ASSERT_FALSE(launcher::openApp("http://127.0.0.1:1/x/"));
    // Waiting for the record first proves that the browser ran; otherwise an empty list of
    // children could pass before anything had started.
    ASSERT_TRUE(harness::waitUntil([&] { return !s.calls("chromium").empty(); }, 10s));
    // An ended child stays in the process table until its parent waits for it, so the launcher has
    // to collect the browser although openApp returned long before.
    EXPECT_TRUE(harness::waitUntil([] { return harness::childrenOf(::getpid()).empty(); }, 10s))
        << "a browser that ended is still a child of the launcher";
}

// --- pickPackage ----------------------------------------------------------------------------

TEST(LauncherPickPackage, ZenityAnswerComesBackAsTheSameUtf8) {
    harness::standins s;
    s.dialogs("zenity");
    scopedEnv path("PATH", s.bin);
    // A space and two-byte letters in the path show that the answer is neither split nor
    // converted. The literal is cut after the hex escapes so that f and e are not read as hex
    // digits.
    const std::string picked = s.dir / "Spiele/Gr\xc3\xa4"
                                       "fin Stra\xc3\x9f"
                                       "e/Quarn-Pellmar.zip";
    s.answer(picked);
    EXPECT_EQ(launcher::pickPackage(), picked);
    EXPECT_EQ(
        s.calls("zenity"),
        (std::vector<call>{{"--file-selection", "--title=Signiertes Playtest-Paket auswählen",
                            "--file-filter=Morlenwerk Playtest (*.zip, *.exe) | *.zip *.exe"}}));
}

TEST(LauncherPickPackage, KdialogWhenThereIsNoZenity) {
    harness::standins s;
    s.dialogs("kdialog");
    scopedEnv path("PATH", s.bin);
    const std::string picked = s.dir / "Paket mit Leerzeichen.exe";
    s.answer(picked);
    EXPECT_EQ(launcher::pickPackage(), picked);
    // The two programs want the filter in opposite order: zenity takes the label, then the
    // patterns; kdialog takes the patterns, then the label, and needs a start folder before them.
    EXPECT_EQ(
        s.calls("kdialog"),
        (std::vector<call>{{"--title", "Signiertes Playtest-Paket auswählen", "--getopenfilename",
                            ".", "*.zip *.exe|Morlenwerk Playtest (*.zip, *.exe)"}}));
}

TEST(LauncherPickPackage, CancelOrNoChooserGivesTheEmptyText) {
    {
        harness::standins s;
        s.dialogs("zenity"); // no answer file: the chooser ends with 1
        scopedEnv path("PATH", s.bin);
        EXPECT_EQ(launcher::pickPackage(), "");
        // The recorded call shows that the empty text comes from the chooser's failing status, not
        // from a chooser that was never asked.
        EXPECT_EQ(s.calls("zenity").size(), 1u);
    }
    {
        harness::standins s;
        scopedEnv path("PATH", s.bin);
        EXPECT_EQ(launcher::pickPackage(), "");
    }
    {
        // A chooser that prints a path but fails still counts as cancelled.
        harness::standins s;
        // The path is printed before the exit with 5, so pickPackage has to check the status
        // before it uses the output.
        harness::standins::script(os::join(s.bin, "zenity"),
                                  "#!/bin/sh\nprintf '/tmp/x.zip\\n'\nexit 5\n");
        scopedEnv path("PATH", s.bin);
        EXPECT_EQ(launcher::pickPackage(), "");
    }
}

// --- startGame --------------------------------------------------------------------------------

struct gameRun {
    fixtures::tempDir dir;
    const std::string gameDir = dir / "Versionen/5.8.1";
    const std::string game = gameDir + "/Quarn-Pellmar.exe";
    const std::string record = dir / "record.jsonl";
    lobby::lobby l;

    gameRun() {
        EXPECT_FALSE(os::makeDirs(gameDir, 0700));
        // The demo binary is copied under the game's name, and the chmod gives it the execute
        // right that the start needs.
        fixtures::writeFile(game, fixtures::readFile(harness::demoBinary()));
        EXPECT_EQ(::chmod(game.c_str(), 0700), 0);
        // This folder is what the game should receive as its origin; the space in it would expose
        // a value that was split on the way.
        l.dir = dir / "Launcher Ordner";
    }

    // The demo's record lines, once it has written one.
    std::vector<nlohmann::json> records() const {
        // Tests poll this while the game may still be writing. A last line without its newline is
        // left for the next call, so the parser does not meet half a record: one full line plus a
        // started one gives one entry.
        std::vector<nlohmann::json> out;
        const std::string text = harness::readText(record);
        std::size_t pos = 0;
        while (pos < text.size()) {
            auto nl = text.find('\n', pos);
            if (nl == std::string::npos) break;
            out.push_back(nlohmann::json::parse(text.substr(pos, nl - pos)));
            pos = nl + 1;
        }
        return out;
    }
};

TEST(LauncherStartGame, OwnFolderNoArgumentsOriginOverridesNullDevice) {
    gameRun g;
    // The demo finds its record file through this variable, so the start must also pass on the
    // rest of the inherited environment.
    scopedEnv rec("QUARN_DEMO_RECORD", g.record);
    // An inherited origin of another value and another letter case, and one of the same name.
    scopedEnv lowerOrigin("quarn_pellmar_origin", "x");
    scopedEnv upperOrigin("QUARN_PELLMAR_ORIGIN", "/somewhere/else");
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    // If both folders were the same, the cwd check below would pass even when startGame never
    // changed the folder.
    ASSERT_NE(std::string(cwd), g.gameDir); // the game's folder is not this process's

    const auto t0 = harness::clock::now();
    ASSERT_FALSE(launcher::startGame(g.l, g.game));
    // Measured before the wait for the record, so that the time covers startGame alone.
    EXPECT_LT(harness::clock::now() - t0, 2s) << "startGame waited for the game";
    ASSERT_TRUE(harness::waitUntil([&] { return !g.records().empty(); }, 20s));
    const auto r = g.records().at(0);
    EXPECT_EQ(r["cwd"], g.gameDir);
    // The array holds just the program path, so no argument was added.
    EXPECT_EQ(r["argv"], nlohmann::json::array({g.game}));
    EXPECT_EQ(r["origin"], g.l.dir);
    // Exactly one entry may remain: both inherited spellings are dropped and the launcher's folder
    // is set in their place.
    EXPECT_EQ(r["originEntries"], nlohmann::json::array({"QUARN_PELLMAR_ORIGIN=" + g.l.dir}));
    // Standard input, output and error, each on the null device.
    EXPECT_EQ(r["nullStdio"], nlohmann::json::array({true, true, true}));
    EXPECT_TRUE(harness::waitUntil([] { return harness::childrenOf(::getpid()).empty(); }, 10s))
        << "the ended game is still a child of the launcher";
}

TEST(LauncherStartGame, TheGameRunsInASessionOfItsOwn) {
    gameRun g;
    // A game that stays a while, so its session can be looked at.
    harness::standins::script(g.game, "#!/bin/sh\n/bin/sleep 2\n");
    ASSERT_FALSE(launcher::startGame(g.l, g.game));
    std::vector<harness::childInfo> kids;
    // The list is stored inside the condition, so kids holds the very snapshot that ended the
    // wait.
    ASSERT_TRUE(
        harness::waitUntil([&] { return !(kids = harness::childrenOf(::getpid())).empty(); }, 5s));
    const pid_t pid = kids.at(0).pid;
    // A session's id is the pid of the process that created it, so equality means the game leads
    // its own session. The next check sets it apart from this process's session.
    EXPECT_EQ(::getsid(pid), pid);
    EXPECT_NE(::getsid(pid), ::getsid(0));
    EXPECT_TRUE(harness::waitUntil([] { return harness::childrenOf(::getpid()).empty(); }, 10s));
}

TEST(LauncherStartGame, AStartErrorIsReturnedAndNothingRemains) {
    gameRun g;
    const std::string notAProgram = g.gameDir + "/kaputt.exe";
    // These bytes are no program, but the file gets the execute right, so the start fails on the
    // format and not on the permission. The next file is the reverse: a real program with mode
    // 0600.
    fixtures::writeFile(notAProgram, fixtures::content(4096));
    ASSERT_EQ(::chmod(notAProgram.c_str(), 0700), 0);
    const std::string notExecutable = g.gameDir + "/ohne-recht.exe";
    fixtures::writeFile(notExecutable, fixtures::readFile(harness::demoBinary()));
    ASSERT_EQ(::chmod(notExecutable.c_str(), 0600), 0);
    struct row {
        std::string path;
        std::errc expected;
    };
    const row rows[] = {
        {g.gameDir + "/fehlt.exe", std::errc::no_such_file_or_directory},
        {g.dir / "fehlt/Quarn-Pellmar.exe", std::errc::no_such_file_or_directory},
        {notAProgram, std::errc::executable_format_error},
        {notExecutable, std::errc::permission_denied},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        const auto ec = launcher::startGame(g.l, r.path);
        // Comparing with std::errc tests the meaning of the error, not its number in one
        // particular category.
        EXPECT_TRUE(ec == r.expected) << ec.message();
        // Checked without waiting, unlike after a good start: a child that could not become the
        // game must already be collected when startGame returns.
        EXPECT_TRUE(harness::childrenOf(::getpid()).empty()) << "a failed start left a process";
    }
    // A later start works at once.
    scopedEnv rec("QUARN_DEMO_RECORD", g.record);
    // The same gameRun is used again, so the failures before must not have left anything that
    // blocks a good start.
    EXPECT_FALSE(launcher::startGame(g.l, g.game));
    EXPECT_TRUE(harness::waitUntil([&] { return !g.records().empty(); }, 20s));
}

// --- the cache folder -------------------------------------------------------------------------

TEST(LauncherCacheFolder, XdgCacheHomeWhenAbsoluteElseHomeCache) {
    struct row {
        std::optional<std::string> xdg, home;
        std::string expected;
    };
    // XDG_CACHE_HOME counts when it starts with a slash; relative, empty or unset, it gives way to
    // HOME plus /.cache. A slash at the end of HOME is not doubled: /home/spieler/ gives
    // /home/spieler/.cache. An empty or unset HOME gives the empty text instead of a bare /.cache.
    const row rows[] = {
        {"/var/cache/spieler", "/home/spieler", "/var/cache/spieler"},
        {"relativ/cache", "/home/spieler", "/home/spieler/.cache"},
        {"", "/home/spieler/", "/home/spieler/.cache"},
        {std::nullopt, "/home/spieler", "/home/spieler/.cache"},
        {std::nullopt, "//x", "//x/.cache"}, // as given: the local path test refuses it
        {std::nullopt, "rel", "rel/.cache"},
        {std::nullopt, "", ""},
        {std::nullopt, std::nullopt, ""},
        {"//server/cache", std::nullopt, "//server/cache"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.xdg.value_or("(unset)") + " " + r.home.value_or("(unset)"));
        // Both variables are set or removed for each row, so the values of the user who runs the
        // test have no influence.
        scopedEnv xdg("XDG_CACHE_HOME", r.xdg);
        scopedEnv home("HOME", r.home);
        EXPECT_EQ(launcher::cacheFolder(), r.expected);
    }
}

TEST(LauncherCacheFolder, DataAndStoreFolders) {
    // The slash at the end of the cache folder must not show up twice in the result. The store
    // folder below is built from the data folder, one level deeper.
    EXPECT_EQ(launcher::dataFolder("/home/a/.cache/"), "/home/a/.cache/TORVENHALDE/QuarnPellmar");
    EXPECT_EQ(launcher::storeFolder(launcher::dataFolder("/c")),
              "/c/TORVENHALDE/QuarnPellmar/Versionen");
}

} // namespace
