// Discovery over real store layouts in temporary folders, and the store's path and folder helpers.
#include "store/store.h"

#include "os/path.h"
#include "package/errors.h"
#include "tests/store/layout.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace storeTest;

// Each discovery row pairs a builder that lays out files with the path and version
// store::installed must then give; the parameterized test makes a fresh layout, runs the builder
// and compares. Tables drive store::verify and store::safeDir57 in the same way, while the path
// helpers are checked against plain lists of inputs and answers. The separate discovery tests
// cover what a row can't express: an emptied key, changes between two calls, and a launcher folder
// named relative to the working folder.
struct discoveryCase {
    const char* name;
    // Runs inside the test body on that test's own layout, so setting up the table creates no
    // file.
    std::function<void(const layout&)> build;
    // "" for the empty result, "beside" for the file beside the launcher, else the store
    // folder whose game file is the answer.
    std::string_view answer;
    // Left zero in rows without an answer; the test then asks for a zero version and doesn't read
    // this field.
    version57 version;
};

const std::vector<discoveryCase> discoveryCases = {
    {"nothing at all", [](const layout&) {}, "", {}},
    {"empty launcher folder and empty store",
     [](const layout& l) {
         fs::create_directories(l.app);
         l.storeFolder();
     },
     "",
     {}},
    {"only the file beside the launcher",
     [](const layout& l) {
         l.beside({5, 8, 0});
     },
     "beside",
     {5, 8, 0}},
    {"beside 5.8.0 and stored 5.8.0: beside wins",
     [](const layout& l) {
         l.beside({5, 8, 0});
         // A stored copy has to be strictly newer to win, so an equal version leaves the
         // launcher's own file as the answer.
         l.stored("5.8.0", {5, 8, 0});
     },
     "beside",
     {5, 8, 0}},
    {"beside 5.8.0, stored 5.8.5 and 5.9.0: the newest stored",
     [](const layout& l) {
         l.beside({5, 8, 0});
         // Both stored copies beat 5.8.0, so the row fails if the search settles for the first
         // version that is new enough.
         l.stored("5.8.5", {5, 8, 5});
         l.stored("5.9.0", {5, 9, 0});
     },
     "5.9.0",
     {5, 9, 0}},
    {"damaged stored 5.9.0 gives way to 5.8.5",
     [](const layout& l) {
         l.beside({5, 8, 0});
         l.stored("5.8.5", {5, 8, 5});
         // The newest candidate fails its check and the search must go on downwards: 5.9.0 drops
         // out, 5.8.5 passes and still beats 5.8.0.
         damage(l.stored("5.9.0", {5, 9, 0}));
     },
     "5.8.5",
     {5, 8, 5}},
    {"stored 5.9.0 signed with a foreign key gives way to 5.8.5",
     [](const layout& l) {
         l.stored("5.8.5", {5, 8, 5});
         // Folder name and signed version agree, which leaves the key as the one reason to refuse
         // this file.
         l.stored("5.9.0", {5, 9, 0}, fixtures::otherKey());
     },
     "5.8.5",
     {5, 8, 5}},
    {"every stored copy failing: back to the file beside",
     [](const layout& l) {
         l.beside({5, 8, 0});
         damage(l.stored("5.8.5", {5, 8, 5}));
         damage(l.stored("5.9.0", {5, 9, 0}));
     },
     "beside",
     {5, 8, 0}},
    {"folder 5.9.0 holding a valid 5.9.1 file is skipped",
     [](const layout& l) {
         l.beside({5, 8, 0});
         // The file is validly signed, but its version must equal the folder's name: 5.9.1 is not
         // 5.9.0, even though it is newer.
         l.stored("5.9.0", {5, 9, 1});
     },
     "beside",
     {5, 8, 0}},
    {"folder 5.9.0 holding 5.9.1 gives way to the next older folder",
     [](const layout& l) {
         l.stored("5.9.0", {5, 9, 1});
         l.stored("5.8.5", {5, 8, 5});
     },
     "5.8.5",
     {5, 8, 5}},
    {"versions compare by number: 5.10.0 over 5.9.9",
     [](const layout& l) {
         // Compared as text, 5.9.9 and 5.2.0 would both rank above 5.10.0, because '9' and '2'
         // sort after '1'. The expected winner is also written in the middle, so creation order
         // can't give the right answer by luck.
         l.stored("5.9.9", {5, 9, 9});
         l.stored("5.10.0", {5, 10, 0});
         l.stored("5.2.0", {5, 2, 0});
     },
     "5.10.0",
     {5, 10, 0}},
    {"names that are not canonical versions are ignored",
     [](const layout& l) {
         // The game is a valid 5.9.0 under every one of these names, so the name alone must rule
         // it out. "0.0.0" matters most: as a wanted version it means any version, so a folder of
         // that name would let the 5.9.0 file pass.
         for (const char* name : {"05.9.0", "5.9", "5.9.0.1", "x5.9.0", "5.09.0", "0.0.0"})
             l.stored(name, {5, 9, 0});
     },
     "",
     {}},
    {"a plain file named 5.9.0 is ignored",
     [](const layout& l) {
         l.storeFolder();
         // A complete, valid game lies where a version folder is expected; being a file instead of
         // a folder is what excludes it.
         fixtures::writeGame(os::join(l.cache, "5.9.0"), {5, 9, 0});
     },
     "",
     {}},
    {"the staging file of an interrupted import never counts",
     [](const layout& l) {
         l.storeFolder();
         // The content is whole and validly signed, so the row fails if discovery judges files in
         // the store by content and not by their place and name.
         fixtures::writeGame(os::join(l.cache, ".pruefung-123.part"), {5, 9, 0});
     },
     "",
     {}},
    {"5.7.3 beside is never the answer",
     [](const layout& l) {
         // The lower limit is exclusive: 5.7.3 is refused and 5.7.4, one patch later, is accepted.
         // This row and the next three check that edge for both places.
         l.beside({5, 7, 3});
     },
     "",
     {}},
    {"5.7.3 stored is never the answer",
     [](const layout& l) {
         l.stored("5.7.3", {5, 7, 3});
     },
     "",
     {}},
    {"5.7.4 beside can be the answer",
     [](const layout& l) {
         l.beside({5, 7, 4});
     },
     "beside",
     {5, 7, 4}},
    {"5.7.4 stored can be the answer",
     [](const layout& l) {
         l.stored("5.7.4", {5, 7, 4});
     },
     "5.7.4",
     {5, 7, 4}},
    {"a refused 5.7.3 beside sets no threshold",
     [](const layout& l) {
         l.beside({5, 7, 3});
         l.stored("5.7.4", {5, 7, 4});
     },
     "5.7.4",
     {5, 7, 4}},
    {"stored versions older than the file beside are not considered",
     [](const layout& l) {
         l.beside({5, 9, 0});
         l.stored("5.8.5", {5, 8, 5});
     },
     "beside",
     {5, 9, 0}},
    {"a damaged file beside leaves threshold 0.0.0",
     [](const layout& l) {
         // If the damaged file's claimed 5.9.0 still counted as the version to beat, the valid
         // 5.8.0 in the store would be passed over.
         damage(l.beside({5, 9, 0}));
         l.stored("5.8.0", {5, 8, 0});
     },
     "5.8.0",
     {5, 8, 0}},
    {"a store that is a plain file counts as empty",
     [](const layout& l) {
         l.beside({5, 8, 0});
         // The store's own path holds a file here, so there is no folder to list; that must not
         // cost the valid file beside the launcher its place.
         fixtures::writeFile(l.cache, std::string_view("not a folder"));
     },
     "beside",
     {5, 8, 0}},
    {"an empty version folder drops out",
     [](const layout& l) {
         // The folder name is a proper version and the newest one, but no game file lies in it;
         // the search has to move on to 5.8.5.
         fs::create_directories(os::join(l.cache, "5.9.0"));
         l.stored("5.8.5", {5, 8, 5});
     },
     "5.8.5",
     {5, 8, 5}},
    {"a game file that is a folder drops out",
     [](const layout& l) {
         // Creates a folder at the very path where the game file would be, so the path exists but
         // can't be read as a file.
         fs::create_directories(l.storedPath("5.9.0"));
         l.stored("5.8.5", {5, 8, 5});
     },
     "5.8.5",
     {5, 8, 5}},
};

// The table's tests run under the suite name layouts/discovery. The plain TEST(discovery, ...)
// cases therefore form a suite of their own, and gtest does not see two fixture classes in one
// suite.
class discovery : public ::testing::TestWithParam<discoveryCase> {};

TEST_P(discovery, findsTheNewestValidGame) {
    const discoveryCase& c = GetParam();
    layout l;
    c.build(l);
    const store::found f = store::installed(l.u, l.app);
    if (c.answer.empty()) {
        EXPECT_TRUE(f.empty()) << f.path;
        // Path and version must be empty together; a version kept from a refused file would show
        // up here.
        EXPECT_TRUE(f.version.zero()) << f.version.String();
        return;
    }
    // "beside" can't be mistaken for a store folder, since folder names in the answers are
    // versions such as "5.9.0".
    const std::string want = c.answer == "beside" ? l.besidePath() : l.storedPath(c.answer);
    EXPECT_EQ(f.path, want);
    EXPECT_EQ(f.version, c.version) << f.version.String();
}

// caseName supplies the test names, which gtest requires to be unique within the suite.
INSTANTIATE_TEST_SUITE_P(layouts, discovery, ::testing::ValuesIn(discoveryCases), caseName);

TEST(discovery, anEmptyKeyLetsNoFilePass) {
    layout l;
    l.beside({5, 8, 0});
    l.stored("5.9.0", {5, 9, 0});
    // Both files are valid under the key the layout came with, so the empty result can come only
    // from the missing key.
    l.u.pub.clear();
    EXPECT_TRUE(store::installed(l.u, l.app).empty());
}

// One layout goes through four states, and the answer must follow the disk: 5.8.0 beside, then the
// stored 5.9.0, then beside again once 5.9.0 is damaged, then nothing when the file beside is
// removed. A result remembered from an earlier call would fail one of the later steps.
TEST(discovery, looksAfreshAtEveryCall) {
    layout l;
    l.beside({5, 8, 0});
    EXPECT_EQ(store::installed(l.u, l.app).version, (version57{5, 8, 0}));

    const std::string newer = l.stored("5.9.0", {5, 9, 0});
    EXPECT_EQ(store::installed(l.u, l.app).path, newer);

    damage(newer);
    EXPECT_EQ(store::installed(l.u, l.app).path, l.besidePath());

    fs::remove(l.besidePath());
    EXPECT_TRUE(store::installed(l.u, l.app).empty());
}

// Restores the working folder when a test that changed it ends, also by a failed assertion.
class workingFolder {
  public:
    // The old folder is saved in the initializer, before the body changes it. If the change
    // throws, the destructor does not run, and there is nothing to restore.
    explicit workingFolder(const std::string& to) : before_(fs::current_path()) {
        fs::current_path(to);
    }
    ~workingFolder() { fs::current_path(before_); }
    workingFolder(const workingFolder&) = delete;
    workingFolder& operator=(const workingFolder&) = delete;

  private:
    fs::path before_;
};

TEST(discovery, aLauncherFolderThatIsNotLocalIsNotLookedAt) {
    layout l;
    // The file beside is valid and newer than the stored copy, and "app" names it relative to the
    // working folder: were it opened, it would win.
    l.beside({5, 9, 5});
    l.stored("5.8.5", {5, 8, 5});
    // Declared after the layout and so destroyed before it: the process leaves the temporary
    // folder before that folder is deleted, which Windows would otherwise refuse.
    const workingFolder cwd(l.root.path());
    const store::found f = store::installed(l.u, "app");
    EXPECT_EQ(f.path, l.storedPath("5.8.5"));
    EXPECT_EQ(f.version, (version57{5, 8, 5}));

    // Stored versions count with threshold 0.0.0.
    fs::remove_all(l.cache);
    // The valid 5.9.5 still lies in the launcher folder, so an empty result shows it is passed
    // over even when nothing competes with it.
    EXPECT_TRUE(store::installed(l.u, "app").empty());
}

// What lies at the checked path.
enum class thing { game, damaged, foreign, missing, folder, shortFile };

struct verifyCase {
    const char* name;
    thing at;
    version57 signedAs = {}; // the trailer's version, for the signed kinds
    version57 wanted = {};   // 0.0.0: any version
    version57 answer = {};   // 0.0.0: the empty result
};

// clang-format off
const std::vector<verifyCase> verifyCases = {
    {.name = "valid, any version", .at = thing::game, .signedAs = {5, 8, 1}, .answer = {5, 8, 1}},
    {.name = "valid, the wanted version", .at = thing::game, .signedAs = {5, 8, 1}, .wanted = {5, 8, 1}, .answer = {5, 8, 1}},
    {.name = "valid, a newer version wanted", .at = thing::game, .signedAs = {5, 8, 1}, .wanted = {5, 8, 2}},
    {.name = "valid, an older patch wanted", .at = thing::game, .signedAs = {5, 8, 1}, .wanted = {5, 8, 0}},
    {.name = "valid, another minor wanted", .at = thing::game, .signedAs = {5, 8, 1}, .wanted = {5, 9, 1}},
    {.name = "valid, another major wanted", .at = thing::game, .signedAs = {5, 8, 1}, .wanted = {6, 8, 1}},
    {.name = "exactly 5.7.3", .at = thing::game, .signedAs = {5, 7, 3}},
    {.name = "exactly 5.7.3, wanted", .at = thing::game, .signedAs = {5, 7, 3}, .wanted = {5, 7, 3}},
    {.name = "below 5.7.3", .at = thing::game, .signedAs = {1, 0, 0}},
    {.name = "5.7.4", .at = thing::game, .signedAs = {5, 7, 4}, .answer = {5, 7, 4}},
    {.name = "5.7.10 is newer than 5.7.3", .at = thing::game, .signedAs = {5, 7, 10}, .answer = {5, 7, 10}},
    {.name = "the largest version", .at = thing::game, .signedAs = {4294967295u, 4294967295u, 4294967295u}, .answer = {4294967295u, 4294967295u, 4294967295u}},
    {.name = "damaged", .at = thing::damaged, .signedAs = {5, 8, 1}},
    {.name = "signed with a foreign key", .at = thing::foreign, .signedAs = {5, 8, 1}},
    {.name = "missing", .at = thing::missing},
    {.name = "a folder", .at = thing::folder},
    {.name = "too short to be signed", .at = thing::shortFile},
};
// clang-format on

class verifyFile : public ::testing::TestWithParam<verifyCase> {};

TEST_P(verifyFile, answersThePathAsGivenOrNothing) {
    const verifyCase& c = GetParam();
    layout l;
    const std::string path = l.besidePath();
    // Made for every kind, so that in the missing case only the file is absent and not its folder
    // as well.
    fs::create_directories(l.app);
    switch (c.at) {
    case thing::game:
        fixtures::writeGame(path, c.signedAs);
        break;
    case thing::damaged:
        damage(fixtures::writeGame(path, c.signedAs));
        break;
    case thing::foreign:
        // The size is the default one, spelled out only because the key parameter comes after it.
        fixtures::writeGame(path, c.signedAs, 2048, fixtures::otherKey());
        break;
    case thing::missing:
        break;
    case thing::folder:
        fs::create_directories(path);
        break;
    case thing::shortFile:
        // Two bytes can't hold a trailer, so the check has to cope with a file shorter than the
        // part it wants to read.
        fixtures::writeFile(path, std::string_view("MZ"));
        break;
    }
    const store::found f = store::verify(l.u, path, c.wanted);
    if (c.answer.zero()) {
        EXPECT_TRUE(f.empty()) << f.path;
        EXPECT_TRUE(f.version.zero()) << f.version.String();
    } else {
        EXPECT_EQ(f.path, path);
        EXPECT_EQ(f.version, c.answer) << f.version.String();
    }
}

INSTANTIATE_TEST_SUITE_P(files, verifyFile, ::testing::ValuesIn(verifyCases), caseName);

TEST(verifyFile, keepsThePathTextUncleaned) {
    layout l;
    l.beside({5, 8, 1});
    // Joined by hand to keep the "/./" in the text. The path names the same file, but a cleaned
    // answer would differ from what the caller passed in.
    const std::string given = l.app + "/./" + std::string(exe);
    const store::found f = store::verify(l.u, given, {});
    EXPECT_EQ(f.path, given);
    EXPECT_EQ(f.version, (version57{5, 8, 1}));
}

struct localCase {
    std::string_view path;
    bool local;
};

// The Windows rule, judged the same on every platform.
TEST(local583Windows, followsTheWindowsRule) {
    const localCase cases[] = {
        {"C:\\Spiele\\paket.zip", true},
        {"C:/Spiele/paket.zip", true},
        {"c:\\x", true},
        {"1:\\x", true},        // the first byte need not be a letter
        {"\\/x", true},         // backslash then slash: absolute, and not a refused prefix
        {"/\\x", true},         // slash then backslash: likewise
        {"C:paket.zip", false}, // drive-relative
        {"C:", false},
        {"\\Spiele\\paket.zip", false},
        {"/Spiele/paket.zip", false},
        {"Spiele\\paket.zip", false},
        {"paket.zip", false},
        {"", false},
        {"\\\\x", false}, // network path
        {"//x", false},
        {"\\\\server\\share\\paket.zip", false},
        {"//server/share/paket.zip", false},
        {"\\\\?\\C:\\x", false}, // long-path prefix starts with two backslashes
        {"\\??\\x", false},      // device prefix without a later separator
        {"\\?\\x", false},
        // Absolute, but the object manager's prefix reaches beyond local files.
        {"\\??\\C:\\x", false},
        {"\\??\\UNC\\server\\share\\paket.zip", false},
        {"/?\?/C:/x", false},
        {"\\?\?/C:\\x", false},
    };
    // The quotes make the empty path visible in a failure message.
    for (const auto& c : cases)
        EXPECT_EQ(store::local583Windows(c.path), c.local) << '"' << c.path << '"';
}

TEST(extension, isTheTextFromTheLastDotOfTheLastName) {
    // Both slashes end a folder name on every platform, and letter case is kept. In
    // "C:\\a.b\\.exe" the last name is ".exe", so the dot in "a.b" plays no part; in "a.zip/b" the
    // last name has no dot and the answer is empty.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"paket.zip", ".zip"},
        {"C:\\Spiele\\PAKET.ZIP", ".ZIP"},
        {"/home/x/spiel.exe", ".exe"},
        {"a.tar.gz", ".gz"},
        {"paket.", "."},
        {".zip", ".zip"},
        {"C:\\a.b\\.exe", ".exe"},
        {"paket", ""},
        {"", ""},
        {"C:\\Spiele.neu\\paket", ""},
        {"/home/x.y/paket", ""},
        {"a.zip/b", ""},
        {"a.zip\\b", ""},
        {"a.b\\c/d", ""},
        {"a/b.c\\d", ""},
        {"a\\b/c.exe", ".exe"},
    };
    for (const auto& [path, ext] : cases)
        EXPECT_EQ(store::extension(path), ext) << path;
}

TEST(binary, isTheVersionFolderGameFile) {
    // Expected paths use the platform's own separator, even where the folder was given with a
    // slash.
    const std::string sep(1, os::separator);
    const struct {
        std::string cache;
        version57 v;
        std::string path;
    } cases[] = {
        {"Versionen", {5, 8, 1}, "Versionen" + sep + "5.8.1" + sep + "Quarn-Pellmar.exe"},
        {"Versionen/", {5, 10, 0}, "Versionen" + sep + "5.10.0" + sep + "Quarn-Pellmar.exe"},
        {"a/./Versionen",
         {4294967295u, 0, 7},
         "a" + sep + "Versionen" + sep + "4294967295.0.7" + sep + "Quarn-Pellmar.exe"},
    };
    for (const auto& c : cases) {
        // The second member stays empty: building the path needs the folder and the version, not a
        // key.
        store::pellmarUpdates u{c.cache, {}};
        EXPECT_EQ(u.binary(c.v), c.path) << c.cache;
    }
}

TEST(binary, touchesNoFile) {
    fixtures::tempDir root;
    store::pellmarUpdates u{root / "Versionen", {}};
    EXPECT_EQ(u.binary({5, 8, 1}), os::join(root / "Versionen", "5.8.1", exe));
    // Not even the store folder may appear as a side effect of asking for a path.
    EXPECT_FALSE(fs::exists(root / "Versionen"));
}

struct safeDirCase {
    const char* name;
    // Prepares the surroundings and returns the path to hand to safeDir57, which need not exist
    // yet.
    std::function<std::string(const fixtures::tempDir&)> build; // gives the folder path
    bool ok;
    bool unsignedError; // else, when !ok: the system's error
};

const std::vector<safeDirCase> safeDirCases = {
    {"missing folder whose parent exists", [](const fixtures::tempDir& t) { return t / "neu"; },
     true, false},
    {"existing folder",
     [](const fixtures::tempDir& t) {
         fs::create_directories(t / "da");
         // Gives the existing folder some content, so the test can tell acceptance from deleting
         // and making it anew.
         fixtures::writeFile(os::join(t / "da", "inhalt"), std::string_view("bleibt"));
         return t / "da";
     },
     true, false},
    {"existing file",
     [](const fixtures::tempDir& t) {
         fixtures::writeFile(t / "datei", std::string_view("bleibt"));
         return t / "datei";
     },
     false, true},
    {"missing parent", [](const fixtures::tempDir& t) { return os::join(t / "fehlt", "neu"); },
     false, false},
    {"parent is a file",
     [](const fixtures::tempDir& t) {
         fixtures::writeFile(t / "datei", std::string_view("x"));
         return os::join(t / "datei", "neu");
     },
     false, false},
};

class safeDir : public ::testing::TestWithParam<safeDirCase> {};

TEST_P(safeDir, createsOrAcceptsOnlyARealFolder) {
    const safeDirCase& c = GetParam();
    fixtures::tempDir t;
    const std::string path = c.build(t);
    // Has to be taken before the call, since afterwards a newly made folder exists too and could
    // not be told from an old one.
    const bool existed = fs::exists(path);
    const std::error_code ec = store::safeDir57(path);
    if (c.ok) {
        EXPECT_FALSE(ec) << ec.message();
        // symlink_status does not follow links, so a link that points to a folder would not pass
        // as one.
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(path)));
    } else if (c.unsignedError) {
        EXPECT_EQ(ec, package::errUnsigned) << ec.message();
    } else {
        EXPECT_TRUE(ec);
        EXPECT_NE(ec, package::errUnsigned);
        EXPECT_EQ(ec.category(), std::system_category()) << ec.message();
        // The parent is what fails in these rows, so the error must not claim that the target
        // already exists.
        EXPECT_FALSE(os::isExists(ec)) << ec.message();
        EXPECT_FALSE(fs::exists(path));
    }
    // Whatever was there is left as it was.
    const fixtures::bytes kept{'b', 'l', 'e', 'i', 'b', 't'};
    // A folder made by the call holds no "inhalt", hence the test on existed. With a bad parent
    // nothing was at the path, and neither branch runs.
    if (existed && fs::is_directory(path)) {
        EXPECT_EQ(fixtures::readFile(os::join(path, "inhalt")), kept);
    } else if (existed) {
        EXPECT_EQ(fixtures::readFile(path), kept);
    }
}

INSTANTIATE_TEST_SUITE_P(paths, safeDir, ::testing::ValuesIn(safeDirCases), caseName);

} // namespace
