// The owner of a POSIX descriptor: a close that finds the descriptor gone (someone else closed
// it, and the number may already name another file) stops a debug or sanitizer build.
#include "os/descriptor_posix.h"
#include "os/invariant.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

TEST(descriptorDeathTest, ACloseThatFindsNoDescriptorFails) {
    if (!os::invariantsChecked) GTEST_SKIP() << "a build without the invariant checks";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const int f = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(f, 0);
    os::descriptor d(f);
    ASSERT_EQ(::close(f), 0); // behind the owner's back
    EXPECT_DEATH(d.reset(), "invariant broken: a descriptor closed twice");
    (void)d.release(); // nothing left to close here
}

TEST(descriptor, ClosesWhatItHolds) {
    const int f = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(f, 0);
    {
        const os::descriptor d(f);
        EXPECT_NE(::fcntl(f, F_GETFD), -1);
    }
    EXPECT_EQ(::fcntl(f, F_GETFD), -1) << "still open after its owner went";
}

} // namespace
