// The temporary file beside its target: created exclusively under a short random name, removed
// on every way out unless committed, and committed by a rename over the target.
#include "os/tempfile.h"

#include "os/path.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace {

using fixtures::tempDir;

// The names in a folder.
std::vector<std::string> names(const std::string& folder) {
    std::vector<std::string> out;
    // The order is whatever the listing gives, unsorted, so callers should compare counts or a
    // single name.
    for (const auto& e : os::listDir(folder).entries)
        out.push_back(e.name);
    return out;
}

void write(os::File& f, std::string_view s) {
    // A fatal failure here leaves only this helper; the calling test goes on with its next line.
    ASSERT_FALSE(f.write(s.data(), s.size()));
}

TEST(TempFile, NamedByPrefixRandomHexAndSuffix) {
    tempDir d;
    auto a = os::tempFile::create(d.path(), ".pruefung-", ".part");
    auto b = os::tempFile::create(d.path(), ".pruefung-", ".part");
    ASSERT_TRUE(a && b);
    for (const auto* t : {&*a, &*b}) {
        // The 1 skips the separator between folder and name; joining the two again on the next
        // line proves that the file lies directly in the folder.
        const std::string name = t->path().substr(d.path().size() + 1);
        EXPECT_EQ(t->path(), d / name);
        // Ten characters of prefix, eight hex digits and five of suffix make 23.
        ASSERT_EQ(name.size(), 10u + 8u + 5u) << name;
        EXPECT_TRUE(name.starts_with(".pruefung-") && name.ends_with(".part")) << name;
        EXPECT_EQ(name.substr(10, 8).find_first_not_of("0123456789abcdef"), std::string::npos)
            << name;
        EXPECT_TRUE(os::exists(t->path()));
    }
    EXPECT_NE(a->path(), b->path());
}

TEST(TempFile, RemovedOnTheWayOutUnlessCommitted) {
    tempDir d;
    {
        auto open = os::tempFile::create(d.path(), "t-", ".tmp");
        ASSERT_TRUE(open);
        write(open->file(), "half");
        auto closed = os::tempFile::create(d.path(), "t-", ".tmp");
        ASSERT_TRUE(closed);
        // Closing the file does not give up ownership: its name must still be removed when the
        // block ends.
        ASSERT_FALSE(closed->file().close());
        EXPECT_EQ(names(d.path()).size(), 2u);
    }
    EXPECT_TRUE(names(d.path()).empty()) << "both removed, open or closed";

    // Declared outside the block so that it outlives the object it is moved from. Were the path
    // still held by the moved-from object, its destructor would delete the file kept here.
    std::optional<os::tempFile> kept;
    {
        auto t = os::tempFile::create(d.path(), "t-", ".tmp");
        ASSERT_TRUE(t);
        kept.emplace(std::move(*t));
    } // the moved-from tempFile removes nothing
    ASSERT_EQ(names(d.path()).size(), 1u);
    EXPECT_TRUE(os::exists(kept->path()));
    kept.reset();
    EXPECT_TRUE(names(d.path()).empty());
}

TEST(TempFile, CommitRenamesOverTheTarget) {
    tempDir d;
    const std::string target = d / "ziel.exe";
    // The target exists beforehand, so the commit has to replace a file and not merely create one.
    fixtures::writeFile(target, std::string_view("old"));
    {
        auto t = os::tempFile::create(d.path(), ".quarn-sign-", ".tmp");
        ASSERT_TRUE(t);
        write(t->file(), "new bytes");
        EXPECT_FALSE(t->commit(target)) << "closes the still open file first";
        // The empty path shows that ownership has ended, which leaves the destructor nothing to
        // remove.
        EXPECT_TRUE(t->path().empty());
        EXPECT_FALSE(t->file().isOpen());
    }
    EXPECT_EQ(names(d.path()), std::vector<std::string>{"ziel.exe"}) << "nothing else is left";
    const auto got = fixtures::readFile(target);
    EXPECT_EQ(std::string(got.begin(), got.end()), "new bytes");
}

TEST(TempFile, FailedCommitStillRemovesTheFile) {
    tempDir d;
    {
        auto t = os::tempFile::create(d.path(), "t-", ".tmp");
        ASSERT_TRUE(t);
        // Copied before the commit, so that the path can be compared with its old value
        // afterwards.
        const std::string name = t->path();
        EXPECT_TRUE(t->commit(d / "fehlt/ziel.exe")) << "no such folder";
        EXPECT_EQ(t->path(), name) << "still the tempFile's";
        EXPECT_TRUE(os::exists(name));
    }
    EXPECT_TRUE(names(d.path()).empty());
}

TEST(TempFile, NoFolderNoFile) {
    tempDir d;
    auto t = os::tempFile::create(d / "fehlt", "t-", ".tmp");
    ASSERT_FALSE(t);
    // The comparison with a portable condition holds for the error codes of either platform.
    EXPECT_EQ(t.error(), std::errc::no_such_file_or_directory);
    // An empty listing also shows that create did not make the missing folder itself.
    EXPECT_TRUE(names(d.path()).empty());
}

} // namespace
