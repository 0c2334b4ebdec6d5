// The Windows process facts: case-insensitive environment names and the module's own path. Run
// under Wine in the cross build.
#include "os/system.h"

#include "os/file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>

#include <windows.h>

namespace {

TEST(WinSystem, EnvironmentNamesIgnoreCase) {
    ASSERT_TRUE(SetEnvironmentVariableW(L"Quarn_Os_Test", L"wert \u00E4 \U0001F3AE"));
    const std::string want = "wert \xC3\xA4 \xF0\x9F\x8E\xAE";
    EXPECT_EQ(os::getEnv("QUARN_OS_TEST"), want);
    EXPECT_EQ(os::getEnv("quarn_os_test"), want);
    auto env = os::environment();
    EXPECT_NE(std::find(env.begin(), env.end(), "Quarn_Os_Test=" + want), env.end());
    // A long value needs more than the first buffer.
    std::wstring longValue(5000, L'x');
    ASSERT_TRUE(SetEnvironmentVariableW(L"Quarn_Os_Test", longValue.c_str()));
    EXPECT_EQ(os::getEnv("QUARN_OS_TEST"), std::string(5000, 'x'));
    ASSERT_TRUE(SetEnvironmentVariableW(L"Quarn_Os_Test", nullptr));
    EXPECT_EQ(os::getEnv("QUARN_OS_TEST"), "");
}

TEST(WinSystem, ExecutablePathIsTheModule) {
    auto p = os::executablePath();
    ASSERT_TRUE(p.has_value());
    EXPECT_TRUE(p->ends_with(".exe")) << *p;
    auto viaPath = os::lstat(*p);
    wchar_t buf[MAX_PATH * 4];
    DWORD n = GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
    ASSERT_GT(n, 0u);
    EXPECT_EQ(os::toUtf16(*p), std::u16string(reinterpret_cast<const char16_t*>(buf), n));
    ASSERT_TRUE(viaPath.has_value());
    EXPECT_EQ(viaPath->kind, os::kind::regular);
}

} // namespace
