// The POSIX process facts: case-sensitive environment names and the program's own path.
#include "os/system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

namespace {

TEST(PosixSystem, GetEnvAndEnvironment) {
    // The value holds a non-ASCII letter and an '=' of its own, so the checks below also show that
    // its bytes come through unchanged and that only the first '=' ends the name.
    ASSERT_EQ(::setenv("QUARN_OS_TEST", "wert \xC3\xA4=1", 1), 0);
    EXPECT_EQ(os::getEnv("QUARN_OS_TEST"), "wert \xC3\xA4=1");
    EXPECT_EQ(os::getEnv("quarn_os_test"), ""); // names are case-sensitive here
    auto env = os::environment();
    EXPECT_NE(std::find(env.begin(), env.end(), "QUARN_OS_TEST=wert \xC3\xA4=1"), env.end());
    ASSERT_EQ(::unsetenv("QUARN_OS_TEST"), 0);
    EXPECT_EQ(os::getEnv("QUARN_OS_TEST"), "");
    env = os::environment();
    EXPECT_TRUE(std::none_of(env.begin(), env.end(),
                             [](const std::string& e) { return e.starts_with("QUARN_OS_TEST="); }));
}

TEST(PosixSystem, ExecutablePathIsProcSelfExe) {
    auto p = os::executablePath();
    ASSERT_TRUE(p.has_value());
    struct stat a, b;
    ASSERT_EQ(::stat(p->c_str(), &a), 0);
    ASSERT_EQ(::stat("/proc/self/exe", &b), 0);
    // Inode and device are compared together, as an inode number is unique only within one file
    // system. The two paths may be spelled differently.
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(a.st_dev, b.st_dev);
}

} // namespace
