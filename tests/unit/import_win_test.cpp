// The import on Windows (run under Wine): drive paths with either slash, device and network
// paths that begin with two backslashes or with the object manager's prefix, a package held
// open by another program, and replacing a stored file by rename.
#include "tests/unit/import_setup.h"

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

} // namespace
