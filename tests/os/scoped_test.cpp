// The scoped owner: every value it was given is released exactly once, and never the value that
// means "none".
#include "os/scoped.h"

#include "os/invariant.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

// Tests os::scoped with a traits type that writes each released value into this list instead of
// freeing anything, so both the number and the order of releases can be compared. The fixture
// empties the list before each test; inner blocks end the owners' lives early enough for the check
// after them. The last test counts calls of a real freeing function instead.
std::vector<int> released;

// Descriptor-like values: -1 holds nothing.
struct countingTraits {
    static constexpr int invalid() { return -1; }
    static void release(int v) { released.push_back(v); }
};
using owner = os::scoped<int, countingTraits>;

class Scoped : public testing::Test {
  protected:
    void SetUp() override { released.clear(); }
};

TEST_F(Scoped, ReleasesWhatItHoldsWhenItGoes) {
    {
        // none stands between the other two, so a wrong release of it would show as -1 between 0
        // and 3.
        owner a(3), none, zero(0);
        EXPECT_TRUE(a.valid());
        EXPECT_TRUE(zero) << "0 is a value like any other here";
        EXPECT_FALSE(none);
        EXPECT_EQ(a.get(), 3);
    }
    std::vector<int> want{0, 3};
    EXPECT_EQ(released, want) << "each once, in reverse order, and never -1";
}

TEST_F(Scoped, MovesHandTheValueOn) {
    {
        owner a(4);
        owner b(std::move(a));
        EXPECT_FALSE(a.valid());
        EXPECT_EQ(b.get(), 4);
        owner c(5);
        c = std::move(b); // 5 goes now, 4 with c
        EXPECT_EQ(released, std::vector<int>{5});
        EXPECT_EQ(c.get(), 4);
        c = std::move(c);
        EXPECT_EQ(c.get(), 4) << "a move onto itself keeps the value";
        EXPECT_EQ(released, std::vector<int>{5});
    }
    // a and b were emptied by the moves, so only c releases at the end of the block.
    EXPECT_EQ(released, (std::vector<int>{5, 4}));
}

TEST_F(Scoped, ReleaseGivesUpAndResetReplaces) {
    owner a(6);
    // release() hands 6 to the caller without freeing it, so 6 must not appear in the list below.
    EXPECT_EQ(a.release(), 6);
    EXPECT_FALSE(a.valid());
    a.reset(7);
    a.reset(8);
    EXPECT_EQ(released, std::vector<int>{7});
    a.reset();
    EXPECT_EQ(released, (std::vector<int>{7, 8}));
    a.reset();
    EXPECT_EQ(released, (std::vector<int>{7, 8})) << "nothing held, nothing released";
}

TEST_F(Scoped, OutReleasesFirstThenTakesWhatIsWritten) {
    owner a(9);
    // The place already holds -1, so a call that fails without writing leaves the owner empty.
    int* place = a.out();
    EXPECT_EQ(released, std::vector<int>{9});
    EXPECT_EQ(*place, -1);
    *place = 10; // as a C call that makes the value would
    EXPECT_EQ(a.get(), 10);
    a.reset();
    EXPECT_EQ(released, (std::vector<int>{9, 10}));
}

// Pointer values with freedBy: null holds nothing.
int freedCount = 0;
int freeInt(int* p) {
    ++freedCount;
    delete p;
    return 0;
}

TEST_F(Scoped, FreedByTakesNullForNone) {
    // SetUp clears only the list, so this counter is set back by hand.
    freedCount = 0;
    {
        os::scoped<int*, os::freedBy<int*, freeInt>> p(new int(1)), none;
        EXPECT_TRUE(p);
        EXPECT_FALSE(none);
    }
    EXPECT_EQ(freedCount, 1);
}

} // namespace

namespace {

// Given the value it holds, an owner would release what it goes on holding; debug and sanitizer
// builds stop there.
TEST(ScopedDeathTest, ResetToTheValueHeldFails) {
    if (!os::invariantsChecked) GTEST_SKIP() << "a build without the invariant checks";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    owner a(3);
    EXPECT_DEATH(a.reset(3), "invariant broken: scoped reset to the value it holds");
    a.reset(4); // another value, as ever
    EXPECT_EQ(a.get(), 4);
}

} // namespace
