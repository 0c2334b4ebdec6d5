// The URL token: 48 lower-case hex digits, new on each start.
#include "launcher/startup.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using namespace std::string_literals;

TEST(LauncherToken, FortyEightLowerHexDigitsNewEachTime) {
    std::set<std::string> seen;
    std::set<char> digits;
    for (int i = 0; i < 64; ++i) {
        auto t = launcher::urlToken();
        ASSERT_TRUE(t.has_value()) << t.error().message();
        ASSERT_EQ(t->size(), 48u);
        for (char c : *t) {
            ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *t;
            digits.insert(c);
        }
        seen.insert(*t);
    }
    EXPECT_EQ(seen.size(), 64u) << "a token came twice";
    // 64 tokens of 48 digits use all sixteen; a coding that drops the high or low half does not.
    EXPECT_EQ(digits.size(), 16u);
}

} // namespace
