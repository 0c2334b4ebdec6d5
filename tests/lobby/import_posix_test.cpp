// The import on POSIX systems: links, special files, permission bits, a network-style path and
// a disk that fills up during the copy.
#include "tests/lobby/import_setup.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <vector>

namespace {

using namespace importTest;

// Runs a program found on PATH in a folder, its standard output into the file out if one is
// named; its exit status, or -1 when it could not be run.
int run(const std::string& folder, std::vector<std::string> args, const std::string& out = {}) {
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    if (!out.empty())
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// The import run in a child process, as a user other than root when the test runs as root (who
// reads and writes everything); the child prints the import's code.
void importUnprivileged(lobby::lobby& l) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
        std::fprintf(stderr, "could not give up root\n");
        std::_Exit(3);
    }
    const std::string c = lobby::importPackage(l);
    std::fprintf(stderr, "code=%s\n", c.c_str());
    std::_Exit(0);
}

// A folder path of exactly n bytes below base, made but for its last level.
std::string pathOfLength(const std::string& base, std::size_t n) {
    std::string p = base;
    while (n - p.size() > 201) {
        p += "/" + std::string(200, 'd');
        fs::create_directory(fsPath(p));
    }
    return p + "/" + std::string(n - p.size() - 1, 'v');
}

unsigned modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST_F(importing, storedFileAndFoldersAreOwnerOnly) {
    const mode_t before = ::umask(022);
    const std::string c = code(plain("paket.exe", {5, 8, 0}));
    ::umask(before);
    ASSERT_EQ(c, "imported");
    EXPECT_EQ(modeOf(cache), 0700u);
    EXPECT_EQ(modeOf(versionFolder({5, 8, 0})), 0700u);
    EXPECT_EQ(modeOf(stored({5, 8, 0})), 0700u);
}

TEST_F(importing, archiveMadeByInfoZip) {
    // An archive as a common tool writes it: a folder entry, time and owner extra fields,
    // deflated data, UNIX attributes.
    const std::string src = root / "quelle";
    fs::create_directories(fsPath(os::join(src, "Spiel")));
    fixtures::writeFile(os::join(src, "Spiel", exe), gameBytes({5, 8, 0}));
    fixtures::writeFile(os::join(src, "Spiel", "liesmich.txt"), std::string_view("Viel Spass"));
    const std::string zip = os::join(packages, "Spiel.zip");
    const int rc = run(src, {"zip", "-q", "-r", "-9", zip, "Spiel"});
    if (rc == -1) GTEST_SKIP() << "no zip program on PATH";
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(code(zip), "imported");
    EXPECT_EQ(fixtures::readFile(stored({5, 8, 0})), gameBytes({5, 8, 0}));
}

TEST_F(importing, archivesBsdtarWroteToStandardOutput) {
    // bsdtar writing a ZIP to standard output (as to a pipe) pads it with zeros to whole blocks
    // of 10,240 bytes; deflated by default, stored when asked.
    struct row {
        const char* name;
        version57 v;
        std::vector<std::string> options;
    };
    const row rows[] = {
        {.name = "deflated", .v = {5, 8, 0}, .options = {}},
        {.name = "stored", .v = {5, 8, 1}, .options = {"--options", "zip:compression=store"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string src = root / r.name;
        fs::create_directories(fsPath(os::join(src, "Spiel")));
        fixtures::writeFile(os::join(src, "Spiel", exe), gameBytes(r.v));
        fixtures::writeFile(os::join(src, "Spiel", "liesmich.txt"), std::string_view("Viel Spass"));
        const std::string zip = os::join(packages, std::string(r.name) + ".zip");
        std::vector<std::string> args = {"bsdtar", "--format", "zip"};
        args.insert(args.end(), r.options.begin(), r.options.end());
        args.insert(args.end(), {"-cf", "-", "Spiel"});
        const int rc = run(src, args, zip);
        if (rc == -1) GTEST_SKIP() << "no bsdtar program on PATH (Debian: libarchive-tools)";
        ASSERT_EQ(rc, 0);
        const bytes b = fixtures::readFile(zip);
        ASSERT_EQ(b.size() % 10240, 0u);
        ASSERT_GT(behindLastEndRecord(b), 22u) << "zeros follow the end record";
        EXPECT_EQ(code(zip), "imported");
        EXPECT_EQ(fixtures::readFile(stored(r.v)), gameBytes(r.v));
    }
}

TEST_F(importing, twoLeadingSlashesAreRefused) {
    // The same file, named once through "//": a POSIX system would open it all the same.
    const std::string path = plain("paket.exe", {5, 8, 0});
    ASSERT_EQ(path.front(), '/');
    EXPECT_EQ(code("/" + path), "invalid");
    EXPECT_FALSE(exists(cache));
    EXPECT_EQ(code(path), "imported");
}

TEST_F(importing, linkWhereTheVersionFolderBelongs) {
    const std::string elsewhere = root / "elsewhere";
    fs::create_directories(fsPath(elsewhere));
    fs::create_directories(fsPath(cache));
    fs::create_directory_symlink(fsPath(elsewhere), fsPath(versionFolder({5, 8, 0})));
    EXPECT_EQ(code(plain("paket.exe", {5, 8, 0})), "invalid");
    EXPECT_TRUE(fs::is_empty(fsPath(elsewhere)));
}

TEST_F(importing, linkWhereTheStoreFolderBelongs) {
    const std::string elsewhere = root / "elsewhere";
    fs::create_directories(fsPath(elsewhere));
    fs::create_directory_symlink(fsPath(elsewhere), fsPath(cache));
    EXPECT_EQ(code(plain("paket.exe", {5, 8, 0})), "invalid");
    EXPECT_TRUE(fs::is_empty(fsPath(elsewhere)));
}

TEST_F(importing, pickedLinkOrSpecialFileIsInvalid) {
    const std::string game = plain("echt.exe", {5, 8, 0});
    const std::string link = os::join(packages, "link.exe");
    fs::create_symlink(fsPath(game), fsPath(link));
    EXPECT_EQ(code(link), "invalid");
    const std::string fifo = os::join(packages, "rohr.zip");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(code(fifo), "invalid") << "and no open that waits for a writer";
    EXPECT_FALSE(exists(cache));
}

TEST_F(importing, unreadablePickedFileIsAStorageFailure) {
    const std::string path = plain("paket.exe", {5, 8, 0});
    ASSERT_EQ(::chmod(path.c_str(), 0000), 0);
    // Others may look at the file (so it is found) but not read it.
    ASSERT_EQ(::chmod(root.path().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(packages.c_str(), 0711), 0);
    picked = path;
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(importUnprivileged(l), testing::ExitedWithCode(0), "code=storage");
    EXPECT_FALSE(exists(cache)) << "nothing is written for a package that cannot be opened";
}

// The longest path is PATH_MAX - 1 bytes; a store folder near that length leaves room for
// some names inside it and not for others, which makes creating them fail with ENAMETOOLONG.
constexpr std::size_t longestPath = PATH_MAX - 1;

TEST_F(importing, stagingFileThatCannotBeCreatedIsAStorageFailure) {
    // Room for the store folder itself, not for any staging name (at least 16 bytes).
    cache = pathOfLength(root.path(), longestPath - 16);
    l.u.cache = cache;
    expectResult(import(plain("paket.exe", {5, 8, 0})), "", "storage");
    EXPECT_TRUE(exists(cache)) << "the store folder was made first";
    EXPECT_TRUE(fs::is_empty(fsPath(cache)));
}

TEST_F(importing, versionFolderThatCannotBeCreatedIsAStorageFailure) {
    // Room for every staging name (at most 25 bytes) and a separator, not for the folder of
    // the longest version text (32 bytes).
    const version57 longest{4294967295u, 4294967295u, 4294967295u};
    cache = pathOfLength(root.path(), longestPath - 27);
    l.u.cache = cache;
    const std::string path = plain("paket.exe", longest);
    expectResult(import(path), "", "storage");
    EXPECT_TRUE(fs::is_empty(fsPath(cache))) << "no version folder, no staging file";
    expectResult(import(plain("paket.exe", {5, 8, 0})), "5.8.0", "imported");
}

TEST_F(importing, diskFullDuringTheCopy) {
    // A file size limit for the process stands in for a full disk: writes past it fail with
    // EFBIG. The import runs in a child process so that the limit stays there.
    const std::string path = plain("gross.exe", {5, 8, 0}, 1 << 20);
    auto importWithLimit = [&] {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{256 * 1024, 256 * 1024};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(2);
        picked = path;
        const std::string c = lobby::importPackage(l);
        std::fprintf(stderr, "code=%s\n", c.c_str());
        std::_Exit(0);
    };
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(importWithLimit(), testing::ExitedWithCode(0), "code=invalid");
    EXPECT_TRUE(exists(cache)) << "the copy had begun";
    EXPECT_TRUE(stagingFiles().empty()) << "the partial staging file was removed";
    EXPECT_FALSE(exists(versionFolder({5, 8, 0})));
    EXPECT_EQ(code(path), "imported") << "without the limit";
}

} // namespace
