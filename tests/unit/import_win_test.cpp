// The import on Windows (run under Wine): drive paths with either slash, device and network
// paths that begin with two backslashes, and replacing a stored file by rename.
#include "tests/unit/import_setup.h"

namespace {

using namespace importTest;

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

} // namespace
