// Store behaviour that needs POSIX to show: symbolic links, permission bits, names that Windows
// cannot hold, the POSIX absolute-path rule, and which files discovery opens at all.
#include "store/store.h"

#include "package/errors.h"
#include "tests/store/layout.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace storeTest;

// Counts the opens of one file through inotify, without opening it itself.
class openWatch {
  public:
    // Non-blocking mode is what lets opens() finish: once the queue is drained, read fails with
    // EAGAIN instead of waiting for an event.
    explicit openWatch(const std::string& path) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_GE(fd_, 0) << "inotify_init1: " << errno;
        // The file must already exist here, and opens made before this point are not counted.
        // Tests therefore write their files first and set up the watches afterwards.
        EXPECT_GE(inotify_add_watch(fd_, path.c_str(), IN_OPEN), 0) << path;
    }
    ~openWatch() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would share the descriptor and close it a second time.
    openWatch(const openWatch&) = delete;
    openWatch& operator=(const openWatch&) = delete;

    // Drains the queue, so a second call reports only opens since the first. The kernel may merge
    // identical unread events, which makes a positive result a lower bound; zero still means no
    // open. Hence the tests compare with "at least 1" or "exactly 0".
    int opens() const {
        int n = 0;
        // The events are read in place through a cast pointer, so the buffer needs the alignment
        // of inotify_event.
        alignas(inotify_event) char buf[4096];
        for (;;) {
            const ssize_t got = ::read(fd_, buf, sizeof buf);
            if (got <= 0) return n;
            for (ssize_t at = 0; at < got;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
                if (ev->mask & IN_OPEN) ++n;
                // Records vary in length: a fixed header followed by len bytes of name, so the
                // step must include both.
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
        }
    }

  private:
    int fd_;
};

// Covers both sides of "not newer": with 5.8.0 beside, the stored 5.8.0 is equal and the stored
// 5.7.9 is older.
TEST(discoveryPosix, aStoredCopyNotNewerThanTheFileBesideIsNeverOpened) {
    layout l;
    const std::string beside = l.beside({5, 8, 0});
    const std::string same = l.stored("5.8.0", {5, 8, 0});
    const std::string older = l.stored("5.7.9", {5, 7, 9});
    const openWatch besideOpens(beside), sameOpens(same), olderOpens(older);

    const store::found f = store::installed(l.u, l.app);
    EXPECT_EQ(f.path, beside);
    EXPECT_GE(besideOpens.opens(), 1); // the watch does see discovery's opens
    EXPECT_EQ(sameOpens.opens(), 0);
    EXPECT_EQ(olderOpens.opens(), 0);
}

// Nothing lies beside here, so both stored copies are candidates; 5.9.0 is tried first and passes,
// which leaves 5.8.5 untouched.
TEST(discoveryPosix, theSearchStopsAtTheFirstFileThatPasses) {
    layout l;
    const std::string newest = l.stored("5.9.0", {5, 9, 0});
    const std::string older = l.stored("5.8.5", {5, 8, 5});
    const openWatch newestOpens(newest), olderOpens(older);
    EXPECT_EQ(store::installed(l.u, l.app).path, newest);
    EXPECT_GE(newestOpens.opens(), 1);
    EXPECT_EQ(olderOpens.opens(), 0);
}

// The iterator's own descriptor is included in the count, so only the difference between two calls
// has meaning.
std::size_t openDescriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// Walks through different ways to fail, from the newest down: 5.9.5 has a damaged byte, folder
// 5.9.4 holds version 5.9.3, and 5.9.2 is signed with another key. Only then does 5.9.1 pass,
// still ahead of the 5.8.0 beside.
TEST(discoveryPosix, closesEveryFileItOpens) {
    layout l;
    l.beside({5, 8, 0});
    damage(l.stored("5.9.5", {5, 9, 5}));
    l.stored("5.9.4", {5, 9, 3});
    l.stored("5.9.2", {5, 9, 2}, fixtures::otherKey());
    l.stored("5.9.1", {5, 9, 1});
    const std::size_t before = openDescriptors();
    EXPECT_EQ(store::installed(l.u, l.app).path, l.storedPath("5.9.1"));
    l.u.pub.clear(); // now every check fails after its open
    EXPECT_TRUE(store::installed(l.u, l.app).empty());
    EXPECT_EQ(openDescriptors(), before);
}

// The name becomes part of the test name through caseName, which turns other characters into
// underscores, so names must still differ after that.
struct linkCase {
    const char* name;
    std::function<void(const layout&)> build;
    bool besideWins; // else: the empty result
};

const std::vector<linkCase> linkCases = {
    {"a link named 5.9.0 to a real version folder",
     [](const layout& l) {
         // The linked copy is newer and written the same way as the file beside, so the link alone
         // can explain why 5.8.0 wins.
         l.beside({5, 8, 0});
         l.storeFolder();
         const std::string elsewhere = l.root / "anderswo";
         fs::create_directories(elsewhere);
         fixtures::writeGame(os::join(elsewhere, exe), {5, 9, 0});
         fs::create_directory_symlink(elsewhere, os::join(l.cache, "5.9.0"));
     },
     true},
    {"a store folder that is a link to a real store",
     [](const layout& l) {
         l.beside({5, 8, 0});
         const std::string real = l.root / "echt";
         fs::create_directories(os::join(real, "5.9.0"));
         fixtures::writeGame(os::join(real, "5.9.0", exe), {5, 9, 0});
         // The link takes the place of the store folder itself, so storeFolder() must not run
         // first: creating a link at an existing path fails.
         fs::create_directory_symlink(real, l.cache);
     },
     true},
    {"a store folder that is a link, nothing beside",
     [](const layout& l) {
         // With no file beside to fall back on, an ignored store has to give the empty result.
         const std::string real = l.root / "echt";
         fs::create_directories(os::join(real, "5.9.0"));
         fixtures::writeGame(os::join(real, "5.9.0", exe), {5, 9, 0});
         fs::create_directory_symlink(real, l.cache);
     },
     false},
    {"a version folder named with a blank behind",
     [](const layout& l) {
         l.beside({5, 8, 0});
         // If blanks were trimmed, either name would read as 5.9.0 and beat the 5.8.0 beside.
         l.stored("5.9.0 ", {5, 9, 0});
         l.stored(" 5.9.0", {5, 9, 0});
     },
     true},
};

class linkLayout : public ::testing::TestWithParam<linkCase> {};

TEST_P(linkLayout, isIgnored) {
    const linkCase& c = GetParam();
    layout l;
    c.build(l);
    const store::found f = store::installed(l.u, l.app);
    if (c.besideWins) {
        EXPECT_EQ(f.path, l.besidePath());
        EXPECT_EQ(f.version, (version57{5, 8, 0}));
    } else {
        EXPECT_TRUE(f.empty()) << f.path;
    }
}

INSTANTIATE_TEST_SUITE_P(posix, linkLayout, ::testing::ValuesIn(linkCases), caseName);

TEST(discoveryPosix, aLauncherFolderBeginningWithTwoSlashesIsNotLookedAt) {
    layout l;
    // Linux resolves "//tmp/..." like "/tmp/...": the newer file beside would win if opened.
    l.beside({5, 9, 5});
    l.stored("5.8.5", {5, 8, 5});
    // Named first: "/" + a temporary string makes GCC 12 at -O3 warn of an overlap that cannot
    // happen (-Wrestrict).
    const std::string beside = l.besidePath();
    // Proves that the doubled slash still reaches the file, so a missing file cannot be why
    // discovery passes over 5.9.5.
    ASSERT_TRUE(fs::exists("/" + beside));
    const store::found f = store::installed(l.u, "/" + l.app);
    EXPECT_EQ(f.path, l.storedPath("5.8.5"));
    EXPECT_EQ(f.version, (version57{5, 8, 5}));
}

TEST(local583, usesThePosixRuleAndRefusesDoubleSlashes) {
    const std::pair<std::string_view, bool> cases[] = {
        {"/home/x", true}, {"/", true},       {"/\\x", true},   {"//x", false},  {"//", false},
        {"C:\\x", false},  {"C:/x", false},   {"\\\\x", false}, {"\\/x", false}, {"home/x", false},
        {"", false},       {"/?\?/x", false}, {"/?x/x", true},
    };
    for (const auto& [path, local] : cases)
        EXPECT_EQ(store::local583(path), local) << '"' << path << '"';
}

// Uses lstat so that a link would report its own mode, not its target's. The mask drops the file
// type and keeps the permission, set-id and sticky bits.
unsigned modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(safeDirPosix, createsAnOwnerOnlyFolder) {
    fixtures::tempDir t;
    EXPECT_FALSE(store::safeDir57(t / "neu"));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(t / "neu")));
    EXPECT_EQ(modeOf(t / "neu"), 0700u);
}

TEST(safeDirPosix, leavesTheModeOfAnExistingFolder) {
    fixtures::tempDir t;
    fs::create_directory(t / "da");
    // Set explicitly because the mode from create_directory depends on the umask; 0755 also
    // differs from the 0700 given to new folders, so a change would show.
    ASSERT_EQ(::chmod((t / "da").c_str(), 0755), 0);
    EXPECT_FALSE(store::safeDir57(t / "da"));
    EXPECT_EQ(modeOf(t / "da"), 0755u);
}

// Covers a link to a real folder and a dangling one; both must be refused and left in place.
TEST(safeDirPosix, refusesLinks) {
    fixtures::tempDir t;
    fs::create_directory(t / "ziel");
    fs::create_directory_symlink(t / "ziel", t / "link");
    fs::create_directory_symlink(t / "fehlt", t / "lose");
    EXPECT_EQ(store::safeDir57(t / "link"), package::errUnsigned);
    EXPECT_EQ(store::safeDir57(t / "lose"), package::errUnsigned);
    EXPECT_TRUE(fs::is_symlink(t / "link"));
    EXPECT_TRUE(fs::is_symlink(t / "lose"));
    EXPECT_FALSE(fs::exists(t / "fehlt")); // the dangling link was not followed
}

// A missing parent gives ENOENT, so parents are not created along the way; a file as parent gives
// ENOTDIR. Comparing error codes checks the category as well as the number.
TEST(safeDirPosix, passesTheSystemErrorOnUnchanged) {
    fixtures::tempDir t;
    EXPECT_EQ(store::safeDir57(os::join(t / "fehlt", "neu")),
              std::error_code(ENOENT, std::system_category()));
    fixtures::writeFile(t / "datei", std::string_view("x"));
    EXPECT_EQ(store::safeDir57(os::join(t / "datei", "neu")),
              std::error_code(ENOTDIR, std::system_category()));
}

} // namespace
