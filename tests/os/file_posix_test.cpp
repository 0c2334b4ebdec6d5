// The POSIX file calls where they meet links, permission bits, descriptors and errno: things
// only a POSIX system can show.
#include "os/file.h"
#include "os/system.h"

#include "tests/os/folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace ostest;

// Uses lstat, so for a link it gives the link's own mode and not the target's. The mask 07777
// keeps the permission, setuid, setgid and sticky bits and drops the file type, so an owner-only
// file compares equal to 0600.
unsigned modeOf(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return static_cast<unsigned>(st.st_mode & 07777);
}

// symlink does not ask whether the target exists, which is how the tests get dangling links. A
// failed ASSERT leaves only this helper: the calling test is marked as failed but goes on.
void link(const std::string& target, const std::string& at) {
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
}

// EEXIST for both links shows that the name itself counts as taken, whatever it points to.
// Following the links would have opened "target" in one case and created "missing" in the other,
// and the last two checks look for just that.
TEST(PosixCreate, NeverFollowsALink) {
    tmpFolder t;
    put(t / "target", "keep");
    link(t / "target", t / "toFile");
    link(t / "missing", t / "dangling");
    for (const char* name : {"toFile", "dangling"}) {
        auto f = os::File::createNew(t / name);
        ASSERT_FALSE(f.has_value()) << name;
        EXPECT_EQ(f.error(), std::error_code(EEXIST, std::system_category())) << name;
        EXPECT_TRUE(os::isExists(f.error()));
    }
    EXPECT_EQ(get(t / "target"), "keep");
    EXPECT_FALSE(fs::exists(fsPath(t / "missing"))); // the dangling link made nothing
}

TEST(PosixCreate, OwnerOnlyAndChmod) {
    tmpFolder t;
    // A umask of 077 would turn 0666 into 0600 and hide a mode that is too generous, so it is
    // cleared to see the bits createNew really asks for. The umask belongs to the whole process
    // and is put back before the first ASSERT, which can leave the test early.
    mode_t old = ::umask(0);
    auto f = os::File::createNew(t / "new");
    ::umask(old);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(modeOf(t / "new"), 0600u);
    ASSERT_FALSE(f->chmod(0700));
    EXPECT_EQ(modeOf(t / "new"), 0700u);
}

TEST(PosixCreate, MakeDirUsesTheMode) {
    tmpFolder t;
    mode_t old = ::umask(0);
    auto a = os::makeDir(t / "a");
    auto b = os::makeDir(t / "b", 0750);
    // Three levels in one call: the checks on c and c/d/e show that a parent made on the way gets
    // the owner-only mode too, not just the last folder.
    auto c = os::makeDirs(t / "c/d/e");
    ::umask(old);
    ASSERT_FALSE(a || b || c);
    EXPECT_EQ(modeOf(t / "a"), 0700u);
    EXPECT_EQ(modeOf(t / "b"), 0750u);
    EXPECT_EQ(modeOf(t / "c"), 0700u);
    EXPECT_EQ(modeOf(t / "c/d/e"), 0700u);
}

TEST(PosixFile, DescriptorsCloseOnExec) {
    tmpFolder t;
    put(t / "r", "x");
    auto r = os::File::openRead(t / "r");
    auto w = os::File::createNew(t / "w");
    ASSERT_TRUE(r && w);
    // Without this flag a program started through exec would inherit the descriptors and keep the
    // files open.
    for (const os::File* f : {&*r, &*w}) {
        int flags = ::fcntl(f->handle(), F_GETFD);
        ASSERT_GE(flags, 0);
        EXPECT_TRUE(flags & FD_CLOEXEC);
    }
    EXPECT_EQ(::fcntl(r->handle(), F_GETFL) & O_ACCMODE, O_RDONLY);
    // A created file is open for reading as well, so it can be read back while it is still being
    // written.
    EXPECT_EQ(::fcntl(w->handle(), F_GETFL) & O_ACCMODE, O_RDWR);
    // A read-only file refuses writes with the system's error.
    EXPECT_EQ(r->write("y", 1), std::error_code(EBADF, std::system_category()));
}

TEST(PosixFile, ErrorsAreErrno) {
    tmpFolder t;
    put(t / "file", "x");
    EXPECT_EQ(os::File::openRead(t / "none").error(),
              std::error_code(ENOENT, std::system_category()));
    // The parent is a regular file here, so the system answers ENOTDIR and not ENOENT. Code that
    // takes only ENOENT for a missing file does not cover this case.
    EXPECT_EQ(os::File::openRead(t / "file/x").error(),
              std::error_code(ENOTDIR, std::system_category()));
    EXPECT_EQ(os::lstat(t / "none").error(), std::error_code(ENOENT, std::system_category()));
    EXPECT_EQ(os::makeDir(t / "file"), std::error_code(EEXIST, std::system_category()));
    EXPECT_EQ(os::removeFile(t / "none"), std::error_code(ENOENT, std::system_category()));
    EXPECT_EQ(os::listDir(t / "none").error, std::error_code(ENOENT, std::system_category()));
    EXPECT_FALSE(os::isExists(std::error_code(ENOENT, std::system_category())));
    EXPECT_FALSE(os::isExists(std::make_error_code(std::errc::io_error)));
}

TEST(PosixLinks, LstatAndExistsDoNotFollow) {
    tmpFolder t;
    put(t / "target", "12345");
    fs::create_directory(fsPath(t / "dir"));
    link(t / "target", t / "toFile");
    link(t / "dir", t / "toDir");
    link(t / "missing", t / "dangling");
    // Opening a FIFO for reading waits for a writer, so its kind has to be found without opening
    // it.
    ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);

    // Not const, because the table is sorted by name further down to line up with the listing.
    struct {
        const char* name;
        os::kind want;
    } cases[] = {
        {"target", os::kind::regular},   {"dir", os::kind::directory},
        {"toFile", os::kind::symlink},   {"toDir", os::kind::symlink},
        {"dangling", os::kind::symlink}, {"fifo", os::kind::other},
    };
    for (const auto& c : cases) {
        auto i = os::lstat(t / c.name);
        ASSERT_TRUE(i.has_value()) << c.name;
        EXPECT_EQ(i->kind, c.want) << c.name;
        EXPECT_TRUE(os::exists(t / c.name)) << c.name;
    }
    // The link's own identity, not its target's.
    auto target = os::lstat(t / "target");
    auto viaLink = os::lstat(t / "toFile");
    ASSERT_TRUE(target && viaLink);
    EXPECT_NE(target->id, viaLink->id);
    // An open file is what the link named; its identity is the target's.
    auto opened = os::File::openRead(t / "toFile");
    ASSERT_TRUE(opened.has_value());
    auto st = opened->stat();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->id, target->id);
    EXPECT_EQ(st->kind, os::kind::regular);

    auto l = os::listDir(t.path());
    ASSERT_FALSE(l.error);
    std::sort(l.entries.begin(), l.entries.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    ASSERT_EQ(l.entries.size(), 6u);
    // The names are char pointers, and comparing those directly would order them by address. As
    // strings they come out as dangling, dir, fifo, target, toDir, toFile, the order the entries
    // were sorted in.
    std::sort(std::begin(cases), std::end(cases),
              [](const auto& a, const auto& b) { return std::string(a.name) < b.name; });
    for (std::size_t i = 0; i < 6; i++) {
        EXPECT_EQ(l.entries[i].name, cases[i].name);
        EXPECT_EQ(l.entries[i].kind, cases[i].want) << cases[i].name;
    }
}

TEST(PosixLinks, MakeDirsThroughALinkedFolder) {
    // A cache folder that is a link to a folder elsewhere is common; making folders below it,
    // or asking for the link itself, works.
    tmpFolder t;
    fs::create_directory(fsPath(t / "real"));
    link(t / "real", t / "cache");
    EXPECT_FALSE(os::makeDirs(t / "cache"));
    EXPECT_FALSE(os::makeDirs(t / "cache/quarn/data"));
    EXPECT_TRUE(fs::is_directory(fsPath(t / "real/quarn/data")));
    // A link to a file, or to nothing, is in the way.
    put(t / "file", "");
    link(t / "file", t / "toFile");
    link(t / "missing", t / "dangling");
    EXPECT_TRUE(os::makeDirs(t / "toFile"));
    EXPECT_TRUE(os::makeDirs(t / "dangling/x"));
    EXPECT_FALSE(fs::exists(fsPath(t / "missing")));
}

TEST(PosixFile, RenameReplaceWhileOpen) {
    tmpFolder t;
    put(t / "old", "old");
    put(t / "new", "new");
    auto held = os::File::openRead(t / "old");
    ASSERT_TRUE(held.has_value());
    auto before = held->stat();
    // The rename gives the name "old" to another file. The replaced file lives on without a name
    // while held keeps it open, so its identity is taken before the rename and compared after it.
    ASSERT_FALSE(os::renameReplace(t / "new", t / "old"));
    // The open file is still the replaced one and still reads its own bytes.
    char buf[3];
    ASSERT_FALSE(os::readFullAt(*held, buf, 3, 0));
    EXPECT_EQ(std::string(buf, 3), "old");
    EXPECT_EQ(held->stat().value().id, before.value().id);
    EXPECT_NE(os::lstat(t / "old").value().id, before.value().id);
    // Renaming a link moves the link, not its target.
    link(t / "old", t / "ln");
    ASSERT_FALSE(os::renameReplace(t / "ln", t / "ln2"));
    EXPECT_EQ(os::lstat(t / "ln2").value().kind, os::kind::symlink);
}

} // namespace
