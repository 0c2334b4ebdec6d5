// The regular-file open on POSIX: links and files the caller may not read.
#include "package/errors.h"
#include "package/signed.h"
#include "tests/support/fixtures.h"

#include "os/file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using package::errUnsigned;

TEST(regular57posix, symbolicLinkIsRefusedEvenToAValidGame) {
    fixtures::tempDir dir;
    auto game = fixtures::writeGame(dir / "game.exe", {5, 8, 1});
    auto link = dir / "link.exe";
    ASSERT_EQ(::symlink(game.c_str(), link.c_str()), 0);
    auto dangling = dir / "dangling.exe";
    ASSERT_EQ(::symlink((dir / "nothing").c_str(), dangling.c_str()), 0);
    auto folderLink = dir / "folder";
    ASSERT_EQ(::symlink(dir.path().c_str(), folderLink.c_str()), 0);

    for (const auto& p : {link, dangling, folderLink}) {
        auto o = package::regular57(p);
        ASSERT_FALSE(o.has_value()) << p;
        EXPECT_EQ(o.error(), errUnsigned) << p;
    }
    EXPECT_TRUE(package::regular57(game).has_value());
}

TEST(regular57posix, namedPipeIsRefusedWithoutOpening) {
    fixtures::tempDir dir;
    auto fifo = dir / "pipe.exe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a pipe for reading would wait for a writer; the look refuses it first.
    auto o = package::regular57(fifo);
    ASSERT_FALSE(o.has_value());
    EXPECT_EQ(o.error(), errUnsigned);
}

TEST(regular57posix, fileReplacedByALinkBetweenLookAndOpenIsRefused) {
    fixtures::tempDir dir;
    auto path = fixtures::writeGame(dir / "game.exe", {5, 8, 1});
    auto other = fixtures::writeGame(dir / "other.exe", {5, 8, 2});
    auto o = package::detail::regular57(path, [&] {
        auto tmp = dir / "tmp-link";
        ASSERT_EQ(::symlink(other.c_str(), tmp.c_str()), 0);
        ASSERT_EQ(::rename(tmp.c_str(), path.c_str()), 0);
    });
    ASSERT_FALSE(o.has_value());
    EXPECT_EQ(o.error(), errUnsigned);
}

TEST(regular57posix, fileReplacedByANamedPipeBetweenLookAndOpenIsRefusedAtOnce) {
    fixtures::tempDir dir;
    auto path = fixtures::writeGame(dir / "game.exe", {5, 8, 1});
    // The open must not wait for a writer (the lobby's lock is held meanwhile): the open file
    // is then looked at and refused as a pipe.
    auto pending = std::async(std::launch::async, [&] {
        return package::detail::regular57(path, [&] {
            ASSERT_EQ(::unlink(path.c_str()), 0);
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        });
    });
    const bool ended = pending.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
    if (!ended) {
        ADD_FAILURE() << "the open waited for a writer of the pipe";
        // Be the writer, so that the waiting open returns and the test can end.
        const int w = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        auto o = pending.get();
        if (w >= 0) ::close(w);
        return;
    }
    auto o = pending.get();
    ASSERT_FALSE(o.has_value());
    EXPECT_EQ(o.error(), errUnsigned);
}

TEST(verify57posix, openFolderIsRefused) {
    fixtures::tempDir dir;
    // POSIX opens a folder for reading; the file check still refuses what is not a file.
    auto f = os::File::openRead(dir.path());
    ASSERT_TRUE(f.has_value());
    auto v = package::verify57(*f, fixtures::testPub());
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error(), errUnsigned);
}

// Exit codes of the child that tries the open without the right to read.
enum : int { openRefusedBySystem = 10, refusedAsUnsigned, opened, otherError, noDrop };

int tryAsUnprivileged(const std::string& path) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return noDrop;
    auto o = package::regular57(path);
    if (o) return opened;
    if (o.error() == errUnsigned) return refusedAsUnsigned;
    if (o.error() == std::error_code(EACCES, std::system_category())) return openRefusedBySystem;
    return otherError;
}

TEST(regular57posix, unreadableFileGivesTheSystemError) {
    fixtures::tempDir dir;
    // Others may pass through the folder but not read the file.
    std::filesystem::permissions(std::filesystem::path(dir.path()),
                                 std::filesystem::perms::owner_all |
                                     std::filesystem::perms::group_exec |
                                     std::filesystem::perms::others_exec);
    auto path = fixtures::writeGame(dir / "game.exe", {5, 8, 1});
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);

    if (::geteuid() != 0) {
        ASSERT_EQ(::chmod(path.c_str(), 0000), 0);
        auto o = package::regular57(path);
        ASSERT_FALSE(o.has_value());
        EXPECT_EQ(o.error(), std::error_code(EACCES, std::system_category()))
            << o.error().message();
        return;
    }
    // Root reads everything: the check runs in a child that gives up root first.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(tryAsUnprivileged(path));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), openRefusedBySystem)
        << "child: 11 refused as unsigned, 12 opened, 13 other error, 14 could not drop root";
}

} // namespace
