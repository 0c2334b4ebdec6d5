// The regular-file open on Windows: a file held open by another without read sharing.
#include "package/errors.h"
#include "package/signed.h"
#include "tests/support/fixtures.h"

#include "os/system.h"

#include <gtest/gtest.h>

#include <windows.h>

namespace {

struct handle {
    HANDLE h;
    ~handle() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

TEST(regular57win, fileHeldWithoutReadSharingGivesTheSystemError) {
    fixtures::tempDir dir;
    auto path = fixtures::writeGame(dir / "game.exe", {5, 8, 1});
    auto wpath = os::toUtf16(path);
    {
        handle held{CreateFileW(reinterpret_cast<const wchar_t*>(wpath.c_str()), GENERIC_READ, 0,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
        ASSERT_NE(held.h, INVALID_HANDLE_VALUE) << GetLastError();
        auto o = package::regular57(path);
        ASSERT_FALSE(o.has_value());
        EXPECT_EQ(o.error(), std::error_code(ERROR_SHARING_VIOLATION, std::system_category()))
            << o.error().message();
    }
    // Let go, the same file opens and checks.
    auto o = package::regular57(path);
    ASSERT_TRUE(o.has_value()) << o.error().message();
    EXPECT_TRUE(package::verify57(o->file, fixtures::testPub()).has_value());
}

} // namespace
