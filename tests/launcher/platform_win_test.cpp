// The launcher's Windows operations under Wine: the dialog record as the system reads it, the
// command line as the system splits it, the game start with the recording demo game, and the
// browser order with a stand-in msedge.exe / chrome.exe under temporary program-files folders.
#include "launcher/game.h"
#include "launcher/library_win.h"
#include "launcher/picker.h"
#include "launcher/startup.h"
#include "launcher/wide.h"
#include "lobby/lobby.h"
#include "os/file.h"
#include "os/path.h"
#include "os/system.h"
#include "tests/support/fixtures.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <windows.h>
// After windows.h, which they build on.
#include <commdlg.h>
#include <shellapi.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Goes through the 16-bit units one by one because char16_t and wchar_t are distinct types in C++,
// even though both hold one UTF-16 unit on Windows.
std::wstring w(std::string_view s) {
    const auto u = os::toUtf16(s);
    return std::wstring(u.begin(), u.end());
}

// Sets (or with nullopt removes) a variable of this process's environment for one test.
class scopedEnv {
  public:
    // Saves the old value before it sets the new one. The value has three outcomes: text sets the
    // variable, an empty string is passed on as an empty value, and nullopt becomes a null
    // pointer, which removes the variable.
    scopedEnv(std::string name, std::optional<std::string> value) : name_(w(name)) {
        wchar_t buf[32768];
        const DWORD n = ::GetEnvironmentVariableW(name_.c_str(), buf, 32768);
        // On success the call returns the length without the terminating zero, so exactly n units
        // are kept. A count of 0 leaves old_ empty, and the destructor then removes the variable.
        if (n > 0 && n < 32768) old_ = std::wstring(buf, n);
        ::SetEnvironmentVariableW(name_.c_str(), value ? w(*value).c_str() : nullptr);
    }
    ~scopedEnv() { ::SetEnvironmentVariableW(name_.c_str(), old_ ? old_->c_str() : nullptr); }
    // A copy would restore the same variable a second time, at a moment that no longer fits the
    // nesting of the scopes.
    scopedEnv(const scopedEnv&) = delete;
    scopedEnv& operator=(const scopedEnv&) = delete;

  private:
    std::wstring name_;
    std::optional<std::wstring> old_;
};

// Runs the test in another current folder, and goes back.
class scopedCwd {
  public:
    // Remembers the current folder first, then changes it. The check is an EXPECT because gtest's
    // fatal assertions cannot be used in a constructor.
    explicit scopedCwd(const std::string& dir) {
        wchar_t buf[MAX_PATH * 4];
        const DWORD n = ::GetCurrentDirectoryW(MAX_PATH * 4, buf);
        old_.assign(buf, n);
        EXPECT_TRUE(::SetCurrentDirectoryW(w(dir).c_str()));
    }
    // Windows does not let a folder be renamed or removed while a process has it as its current
    // folder. An object of this class must therefore be declared after the tempDir it points into,
    // so that it is destroyed first.
    ~scopedCwd() { ::SetCurrentDirectoryW(old_.c_str()); }
    scopedCwd(const scopedCwd&) = delete;
    scopedCwd& operator=(const scopedCwd&) = delete;

  private:
    std::wstring old_;
};

// Drops the file name and one folder from the path of the running test: C:\b\tests\t.exe gives
// C:\b. If the path can't be had, the test is marked as failed and the work goes on with an empty
// path.
std::string buildDir() {
    auto exe = os::executablePath();
    EXPECT_TRUE(exe.has_value());
    return os::dirName(os::dirName(exe.value_or("")));
}
std::string demoBinary() {
    return os::join(buildDir(), "tools\\demo", "quarn-demo.exe");
}

// Tests the condition before the clock, so it runs at least once even with a limit of zero, and
// false comes back only after a failed test at or past the end. The steady clock keeps the limit
// right when the system time is set meanwhile.
template <class F> bool waitUntil(F&& cond, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The demo's record lines (one JSON object each).
std::vector<nlohmann::json> records(const std::string& path) {
    // Every failure to open, stat or read gives an empty list instead of a test failure. The
    // callers poll this through waitUntil while the demo is still starting, when the file may not
    // exist yet.
    std::vector<nlohmann::json> out;
    auto f = os::File::openRead(path);
    if (!f) return out;
    auto st = f->stat();
    if (!st) return out;
    std::string text(static_cast<std::size_t>(st->size), '\0');
    if (os::readFullAt(*f, text.data(), text.size(), 0)) return out;
    std::size_t pos = 0;
    // Only text closed by a newline is parsed. If the demo is caught halfway through its second
    // line, the first record is returned and the unfinished rest is left for the next poll, where
    // parsing it now would throw.
    for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', pos)) {
        out.push_back(nlohmann::json::parse(text.substr(pos, nl - pos)));
        pos = nl + 1;
    }
    return out;
}

// Puts the demo under any name a test needs, such as Quarn-Pellmar.exe or msedge.exe, so that
// whatever the launcher starts leaves a record of its arguments and folder. makeDirs returns an
// error code, hence the ASSERT_FALSE for success.
void copyDemo(const std::string& to) {
    ASSERT_FALSE(os::makeDirs(os::dirName(to), 0700));
    fixtures::writeFile(to, fixtures::readFile(demoBinary()));
}

// --- the dialog record, read through the system's own declaration -------------------------------

TEST(LauncherWinDialog, TheSystemReadsOurRecordAsMeant) {
    // The record is given bare pointers into this buffer and into the filter and title texts. All
    // three are named locals so that they outlive the record and its copy below.
    std::vector<char16_t> file(launcher::fileUnits, u'\0');
    const auto filter = launcher::filterList();
    const auto title = launcher::wide(launcher::pickerTitle);
    const launcher::fileDialog d = launcher::makeDialog(file.data(), filter.c_str(), title.c_str());
    OPENFILENAMEW ofn;
    static_assert(sizeof ofn == sizeof d);
    // Copying the bytes reads one struct as the other without breaking the aliasing rules. The
    // size check before it makes sure that no field is cut off or left unset.
    std::memcpy(&ofn, &d, sizeof ofn);
    EXPECT_EQ(ofn.lStructSize, sizeof(OPENFILENAMEW));
    EXPECT_EQ(ofn.hwndOwner, nullptr);
    EXPECT_EQ(ofn.hInstance, nullptr);
    // The length is given outright because the list has zeros inside: 34 units of description, a
    // zero, 11 units of patterns and two closing zeros make 48. A comparison by terminating zero
    // would stop after the description.
    EXPECT_EQ(std::wstring(ofn.lpstrFilter, 48),
              std::wstring(L"Morlenwerk Playtest (*.zip, *.exe)\0*.zip;*.exe\0\0", 48));
    EXPECT_EQ(ofn.lpstrCustomFilter, nullptr);
    // Filters are counted from 1 here; 0 would select the custom filter, which is null.
    EXPECT_EQ(ofn.nFilterIndex, 1u);
    EXPECT_EQ(static_cast<const void*>(ofn.lpstrFile), static_cast<const void*>(file.data()));
    EXPECT_EQ(ofn.nMaxFile, 32768u);
    EXPECT_EQ(ofn.lpstrFileTitle, nullptr);
    EXPECT_EQ(ofn.lpstrInitialDir, nullptr);
    EXPECT_EQ(std::wstring(ofn.lpstrTitle), L"Signiertes Playtest-Paket ausw\u00e4hlen");
    EXPECT_EQ(ofn.Flags, static_cast<DWORD>(OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST |
                                            OFN_NOCHANGEDIR | OFN_HIDEREADONLY));
    EXPECT_EQ(ofn.lpstrDefExt, nullptr);
    EXPECT_EQ(ofn.lpfnHook, nullptr);
    EXPECT_EQ(ofn.lpTemplateName, nullptr);
    EXPECT_EQ(ofn.FlagsEx, 0u);
}

// The folder around the dialog: whatever the dialog does to the current folder, and whatever
// it returns, the launcher's current folder is the one it had before.
TEST(LauncherWinDialog, TheCurrentFolderComesBack) {
    fixtures::tempDir d;
    ASSERT_FALSE(os::makeDirs(d / "Launcher", 0700));
    ASSERT_FALSE(os::makeDirs(d / "Downloads\\tief", 0700));
    // Declared after d, so the process has left the temporary folder before d is destroyed.
    const scopedCwd here(d / "Launcher");
    const auto current = [] {
        wchar_t buf[MAX_PATH * 4];
        const DWORD n = ::GetCurrentDirectoryW(MAX_PATH * 4, buf);
        return os::fromUtf16(std::u16string(reinterpret_cast<const char16_t*>(buf), n));
    };
    const std::string before = current();
    {
        // Takes note of the current folder when it is made and goes back at the end of the block.
        // It therefore has to exist before the change of folder on the next line, which plays the
        // dialog's part.
        const launcher::win::keepCurrentFolder keep;
        ASSERT_TRUE(::SetCurrentDirectoryW(w(d / "Downloads\\tief").c_str()));
        // Proves that the folder really changed; without this the comparison after the block would
        // hold even if nothing had been restored.
        EXPECT_EQ(current(), d / "Downloads\\tief");
    }
    EXPECT_EQ(current(), before);
    // The folder the dialog went to is free again: it can be renamed.
    EXPECT_TRUE(::MoveFileW(w(d / "Downloads").c_str(), w(d / "Weg").c_str())) << ::GetLastError();
}

// --- the command line, split by the system --------------------------------------------------

TEST(LauncherWinCommandLine, SplitsBackIntoTheSameArguments) {
    const std::vector<std::vector<std::string>> cases = {
        {"C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe",
         "--app=http://127.0.0.1:50123/0123456789abcdef0123456789abcdef0123456789abcdef/",
         "--window-size=1390,874"},
        {"C:\\Spiele\\Quarn-Pellmar.exe"},
        {"C:\\p.exe", "", "a b", "say \"hi\"", "C:\\dir with space\\", "a\\\\b", "a\\\"b", "\"\""},
        {"C:\\Gr\xc3\xa4"
         "fin\\Stra\xc3\x9f"
         "e.exe",
         "\xc3\xa4 \xc3\x9f"},
    };
    for (const auto& args : cases) {
        const std::string line = launcher::commandLine(args);
        SCOPED_TRACE(line);
        int argc = 0;
        // The array and its strings are one block owned by the caller, so each argument is copied
        // into back before the single LocalFree.
        LPWSTR* argv = ::CommandLineToArgvW(w(line).c_str(), &argc);
        ASSERT_NE(argv, nullptr);
        std::vector<std::string> back;
        for (int i = 0; i < argc; ++i) {
            std::u16string u;
            for (const wchar_t* p = argv[i]; *p; ++p)
                u += static_cast<char16_t>(*p);
            back.push_back(os::fromUtf16(u));
        }
        ::LocalFree(argv);
        EXPECT_EQ(back, args);
    }
}

// --- startGame --------------------------------------------------------------------------------

struct gameRun {
    // Members are initialised in the order they are declared, and the paths below are built from
    // dir, so dir has to stay first. The space and the non-ASCII letter in the game folder take
    // startGame through both conversions: quoting and UTF-16.
    fixtures::tempDir dir;
    const std::string gameDir = dir / "Versionen\\5.8.1 \xc3\xa4";
    const std::string game = gameDir + "\\Quarn-Pellmar.exe";
    const std::string record = dir / "record.jsonl";
    lobby::lobby l;
    gameRun() {
        copyDemo(game);
        l.dir = dir / "Launcher Ordner";
    }
};

TEST(LauncherWinStartGame, OwnFolderNoArgumentsOriginOverridesNullDevice) {
    gameRun g;
    // The started game inherits this variable, which is how the test's record path reaches it.
    scopedEnv rec("QUARN_DEMO_RECORD", g.record);
    // Windows names compare without regard to case: this is the one inherited entry, in
    // another letter case and with another value.
    scopedEnv inherited("quarn_pellmar_origin", "x");
    ASSERT_NE(os::environment().end(), std::find(os::environment().begin(), os::environment().end(),
                                                 std::string("quarn_pellmar_origin=x")));

    ASSERT_FALSE(launcher::startGame(g.l, g.game));
    // startGame returns without waiting for the game to write its record, so the test polls for
    // the first complete line.
    ASSERT_TRUE(waitUntil([&] { return !records(g.record).empty(); }, 30s));
    const auto r = records(g.record).at(0);
    EXPECT_EQ(r["cwd"], g.gameDir);
    EXPECT_EQ(r["argv"], nlohmann::json::array({g.game}));
    EXPECT_EQ(r["origin"], g.l.dir);
    // The whole list is compared, not just the value. Had the launcher matched names by exact
    // case, the inherited lower-case entry would still stand beside the new one and the list would
    // have two elements.
    EXPECT_EQ(r["originEntries"], nlohmann::json::array({"QUARN_PELLMAR_ORIGIN=" + g.l.dir}));
    EXPECT_EQ(r["nullStdio"], nlohmann::json::array({true, true, true}));
}

TEST(LauncherWinStartGame, AStartErrorIsReturnedAndALaterStartWorks) {
    gameRun g;
    // An .exe name on content that is no program: the file is found but can't be started, which
    // separates this row from the missing file in the table.
    const std::string notAProgram = g.gameDir + "\\kaputt.exe";
    fixtures::writeFile(notAProgram, fixtures::content(4096));
    struct row {
        std::string path;
        DWORD expected;
    };
    const row rows[] = {
        {g.gameDir + "\\fehlt.exe", ERROR_FILE_NOT_FOUND},
        {notAProgram, ERROR_BAD_EXE_FORMAT},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        const auto ec = launcher::startGame(g.l, r.path);
        // Compares both the number and the category, so the Windows error must arrive unchanged.
        EXPECT_EQ(ec, std::error_code(static_cast<int>(r.expected), std::system_category()))
            << ec.message();
    }
    // The last start uses the same lobby object as the two failed ones, so an error that left it
    // in an unusable state would show here.
    scopedEnv rec("QUARN_DEMO_RECORD", g.record);
    EXPECT_FALSE(launcher::startGame(g.l, g.game));
    EXPECT_TRUE(waitUntil([&] { return !records(g.record).empty(); }, 30s));
}

// --- openApp: the browser order -------------------------------------------------------------

TEST(LauncherWinOpenApp, EdgeThenChromeEachUnderX86ThenProgramFiles) {
    const std::string address =
        "http://127.0.0.1:50123/0123456789abcdef0123456789abcdef0123456789abcdef/";
    const std::string edge = "Microsoft\\Edge\\Application\\msedge.exe";
    const std::string chrome = "Google\\Chrome\\Application\\chrome.exe";
    enum kind { absent, works, broken };
    // Each row names only the places that matter to it; the rest stay absent. In "Edge fails:
    // Chrome under x86" both Edge files are broken, so the search has to go on after two failed
    // starts and end at the third place.
    struct row {
        const char* name;
        bool x86Relative = false; // "ProgramFiles(x86)" holds a relative value
        kind edgeX86 = absent, edgePf = absent, chromeX86 = absent, chromePf = absent;
        const char* expected; // "x86/edge", ...
    };
    // clang-format off
    const row rows[] = {
        {.name = "Edge under x86 first", .edgeX86 = works, .edgePf = works, .chromeX86 = works, .chromePf = works, .expected = "x86/edge"},
        {.name = "Edge only under ProgramFiles", .edgePf = works, .expected = "pf/edge"},
        {.name = "relative x86 skipped", .x86Relative = true, .edgeX86 = works, .edgePf = works, .chromeX86 = works, .chromePf = works, .expected = "pf/edge"},
        {.name = "Edge fails: Chrome under x86", .edgeX86 = broken, .edgePf = broken, .chromeX86 = works, .chromePf = works, .expected = "x86/chrome"},
        {.name = "Chrome only under ProgramFiles", .x86Relative = true, .chromeX86 = works, .chromePf = works, .expected = "pf/chrome"},
    };
    // clang-format on
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        fixtures::tempDir d;
        const std::string x86 = d / "x86", pf = d / "pf", record = d / "record.jsonl";
        // The four places in the order in which openApp is expected to try them: both roots for
        // Edge, then both for Chrome.
        const std::tuple<std::string, std::string, kind> places[] = {{x86, edge, r.edgeX86},
                                                                     {pf, edge, r.edgePf},
                                                                     {x86, chrome, r.chromeX86},
                                                                     {pf, chrome, r.chromePf}};
        for (const auto& [root, rel, k] : places) {
            const std::string path = os::join(root, rel);
            if (k == works) copyDemo(path);
            if (k == broken) {
                ASSERT_FALSE(os::makeDirs(os::dirName(path), 0700));
                fixtures::writeFile(path, fixtures::content(2048));
            }
        }
        // Where the relative value would lead if it were taken: a working Edge.
        if (r.x86Relative) copyDemo(os::join(d / "relativ", edge));
        // Makes d the current folder, so that the value "relativ" would resolve to the Edge copied
        // there. Taking it would show up as a wrong program path in the record.
        const scopedCwd here(d.path());
        scopedEnv a("ProgramFiles(x86)", r.x86Relative ? std::string("relativ") : x86);
        scopedEnv b("ProgramFiles", pf);
        scopedEnv rec("QUARN_DEMO_RECORD", record);

        ASSERT_FALSE(launcher::openApp(address));
        ASSERT_TRUE(waitUntil([&] { return !records(record).empty(); }, 30s));
        std::this_thread::sleep_for(300ms); // a second start would have recorded by now
        const auto all = records(record);
        // Exactly one record means that the search stopped at the first browser that started.
        ASSERT_EQ(all.size(), 1u);
        const std::string exp = r.expected;
        // Turns the short form back into a path: "pf/chrome" picks the pf root by its beginning
        // and the Chrome path by its end.
        const std::string program =
            os::join(exp.starts_with("x86") ? x86 : pf, exp.ends_with("edge") ? edge : chrome);
        EXPECT_EQ(all[0]["argv"],
                  nlohmann::json::array({program, "--app=" + address, "--window-size=1390,874"}));
        // The browser works in its own folder, not in the launcher's (here d).
        EXPECT_EQ(all[0]["cwd"], os::dirName(program));
    }
}

// --- the data folder ------------------------------------------------------------------------

TEST(LauncherWinFolders, DataFolderUnderLocalAppData) {
    EXPECT_EQ(launcher::dataFolder("C:\\Users\\Spieler\\AppData\\Local"),
              "C:\\Users\\Spieler\\AppData\\Local\\TORVENHALDE\\QuarnPellmar");
    // Forward slashes and a closing slash must give the same folder as the plain form, and the
    // drive root below must not end up with a doubled backslash.
    EXPECT_EQ(launcher::dataFolder("C:/Users/Spieler/AppData/Local/"),
              "C:\\Users\\Spieler\\AppData\\Local\\TORVENHALDE\\QuarnPellmar");
    EXPECT_EQ(launcher::storeFolder(launcher::dataFolder("D:\\")),
              "D:\\TORVENHALDE\\QuarnPellmar\\Versionen");
    scopedEnv local("LocalAppData", "C:\\Users\\Spieler\\AppData\\Local");
    EXPECT_EQ(launcher::cacheFolder(), "C:\\Users\\Spieler\\AppData\\Local");
}

} // namespace
