// The import on Windows (run under Wine): drive paths with either slash, device and network
// paths that begin with two backslashes or with the object manager's prefix, a package held
// open by another program, replacing a stored file by rename, and paths longer than MAX_PATH
// through the import, the store and discovery.
#include "tests/lobby/import_setup.h"

#include "os/system.h"

#include <windows.h>

namespace {

using namespace importTest;

struct handle {
    HANDLE h;
    ~handle() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

TEST_F(importing, packageHeldWithoutReadSharingIsAStorageFailure) {
    const std::string path = plain("paket.exe", {5, 8, 0});
    const auto wpath = os::toUtf16(path);
    {
        handle held{CreateFileW(reinterpret_cast<const wchar_t*>(wpath.c_str()), GENERIC_READ, 0,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
        ASSERT_NE(held.h, INVALID_HANDLE_VALUE) << GetLastError();
        EXPECT_EQ(code(path), "storage");
        EXPECT_FALSE(exists(cache)) << "nothing is written for a package that cannot be opened";
    }
    EXPECT_EQ(code(path), "imported");
}

TEST_F(importing, drivePathsWithEitherSlash) {
    const std::string exePath = plain("paket.exe", {5, 8, 0});
    ASSERT_GE(exePath.size(), 3u);
    ASSERT_EQ(exePath[1], ':') << exePath;
    EXPECT_EQ(code(exePath), "imported");

    std::string zipPath = zipped("paket.zip", {5, 8, 1}, 8);
    for (char& c : zipPath)
        if (c == '\\') c = '/';
    EXPECT_EQ(code(zipPath), "imported");
    EXPECT_EQ(fixtures::readFile(stored({5, 8, 1})), gameBytes({5, 8, 1}));
}

TEST_F(importing, twoLeadingBackslashesAreRefused) {
    // The same file as a device path: Windows would open it all the same.
    const std::string path = plain("paket.exe", {5, 8, 0});
    EXPECT_EQ(code("\\\\?\\" + path), "invalid");
    EXPECT_EQ(code("\\\\server\\spiele\\paket.zip"), "invalid");
    EXPECT_EQ(code("//server/spiele/paket.zip"), "invalid");
    // The object manager's prefix would reach the same file, or a network share.
    EXPECT_EQ(code("\\??\\" + path), "invalid");
    EXPECT_EQ(code("\\??\\UNC\\server\\spiele\\paket.zip"), "invalid");
    EXPECT_FALSE(exists(cache));
    EXPECT_EQ(code(path), "imported");
}

TEST_F(importing, replacesAStoredFileByRename) {
    const version57 v{5, 8, 0};
    fs::create_directories(fsPath(versionFolder(v)));
    fixtures::writeFile(stored(v), std::string_view("nicht das Spiel"));
    EXPECT_EQ(code(zipped("paket.zip", v, 0)), "imported");
    EXPECT_EQ(fixtures::readFile(stored(v)), gameBytes(v));
}

// Packages that bsdtar wrote to standard output, padded with zeros to whole blocks of 10,240
// bytes. Under Wine this test cannot wait for a Linux program, so CTest has them made first on
// the Linux side, signed with the build's key (tests/windows/bsdtar_packages.sh), and names
// their folder in QUARN_BSDTAR_PACKAGES.
TEST_F(importing, archivesBsdtarWroteToStandardOutput) {
    const std::string made = os::getEnv("QUARN_BSDTAR_PACKAGES");
    if (made.empty()) GTEST_SKIP() << "QUARN_BSDTAR_PACKAGES is not set: CTest sets it";
    std::string folder = "Z:" + made; // the Linux folder as Wine's drive Z: shows it
    for (char& c : folder)
        if (c == '/') c = '\\';
    l.u.pub = package::pub57();
    struct row {
        const char* name;
        version57 v;
    };
    for (const row& r : {row{"deflated", {5, 8, 4}}, row{"stored", {5, 8, 5}}}) {
        SCOPED_TRACE(r.name);
        const std::string zip = os::join(folder, std::string(r.name) + ".zip");
        if (!exists(zip)) GTEST_SKIP() << "no " << zip << ": is bsdtar (libarchive-tools) there?";
        const bytes b = fixtures::readFile(zip);
        ASSERT_EQ(b.size() % 10240, 0u);
        ASSERT_GT(behindLastEndRecord(b), 22u) << "zeros follow the end record";
        expectResult(import(zip), r.v.String(), "imported");
        EXPECT_EQ(fixtures::readFile(stored(r.v)),
                  fixtures::readFile(os::join(folder, std::string(r.name) + ".exe")));
    }
}

// Windows refuses a path past MAX_PATH (260) unless it carries the "\\?\" prefix; Wine takes it
// either way, so this shows that the long form reaches every call of the whole flow intact.
TEST_F(importing, pathsPastThreeHundredCharactersEverywhere) {
    const auto deep = [](std::string base, char tag) {
        while (base.size() < 300)
            base = os::join(base, std::string(1, tag) + std::string(40, 'x'));
        return base;
    };
    const std::string deepData = deep(root / "daten", 'd');
    const std::string deepApp = deep(root / "app", 'a');
    const std::string deepPackages = deep(root / "pakete", 'p');
    for (const auto& d : {deepData, deepApp, deepPackages})
        fs::create_directories(fsPath(d));
    l.u.cache = os::join(deepData, "Versionen");
    l.dir = deepApp;

    // Discovery beside the launcher.
    const std::string beside = os::join(deepApp, exe);
    fixtures::writeFile(beside, gameBytes({5, 8, 0}));
    EXPECT_EQ(l.installed().path, beside);
    EXPECT_EQ(l.installed().version, (version57{5, 8, 0}));

    // A ZIP and a plain game from a deep folder, into a store whose files lie past 300 too.
    fixtures::zipItem game;
    game.name = "Quarn Pellmar 5.8.1/Quarn-Pellmar.exe";
    game.data = gameBytes({5, 8, 1});
    game.method = 8;
    picked = os::join(deepPackages, "Playtest-Paket f\xC3\xBCr Pr\xC3\xBC"
                                    "fer.zip");
    fixtures::writeFile(picked, fixtures::makeZip({game}).data);
    ASSERT_GT(picked.size(), 300u);
    lobby::result r = l.act("import");
    EXPECT_EQ(r.Code, "imported");
    EXPECT_EQ(r.Version, "5.8.1");
    picked = os::join(deepPackages, "paket.exe");
    fixtures::writeFile(picked, gameBytes({5, 8, 2}));
    r = l.act("import");
    EXPECT_EQ(r.Code, "imported");
    EXPECT_EQ(r.Version, "5.8.2");

    const std::string stored = l.u.binary({5, 8, 2});
    ASSERT_GT(stored.size(), 300u);
    EXPECT_EQ(fixtures::readFile(stored), gameBytes({5, 8, 2}));
    EXPECT_EQ(l.installed().path, stored);
    EXPECT_EQ(l.installed().version, (version57{5, 8, 2}));
    EXPECT_EQ(l.act("check").Code, "ready");
    // Nothing of the two imports is left behind but the two version folders.
    std::set<std::string> names;
    for (const auto& e : os::listDir(l.u.cache).entries)
        names.insert(e.name);
    EXPECT_EQ(names, (std::set<std::string>{"5.8.1", "5.8.2"}));
}

} // namespace
