// Version texts and their order.
#include "package/version.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using package::parse57;
using package::version57;

// Checks how version texts are read, written and ordered. One parameterised test runs over two
// tables of texts, accepted and refused, and compares what parse57 gives with the wanted version;
// a refused text wants the zero version, since parse57 reports failure through its result. The
// plain tests then cover String, the round trip through parse57, the comparison operators and
// zero.
struct parseCase {
    std::string text;
    version57 want;
};

class parseTable : public testing::TestWithParam<parseCase> {};

TEST_P(parseTable, yieldsTheVersionOrNothing) {
    const auto& c = GetParam();
    // The quotes in the message make leading and trailing blanks of a failing text visible.
    EXPECT_EQ(parse57(c.text), c.want) << "text \"" << c.text << "\"";
}

INSTANTIATE_TEST_SUITE_P(accepted, parseTable,
                         testing::Values(parseCase{"5.7.3", {5, 7, 3}},
                                         parseCase{"5.8.10", {5, 8, 10}},
                                         parseCase{"0.0.1", {0, 0, 1}},
                                         parseCase{"1.0.0", {1, 0, 0}},
                                         parseCase{"0.10.0", {0, 10, 0}},
                                         parseCase{"4294967295.4294967295.4294967295",
                                                   {4294967295u, 4294967295u, 4294967295u}}));

// An empty {} is 0.0.0, so the text "0.0.0" cannot be told from a refusal. 4294967296 is one above
// the largest accepted component: cut to 32 bits, "5.7.4294967296" would come out as 5.7.0 and
// fail here. The last two rows pass a length of 6 because a plain literal would end at its NUL,
// turning the first into the valid "5.7.3".
INSTANTIATE_TEST_SUITE_P(
    refused, parseTable,
    testing::Values(parseCase{"", {}}, parseCase{"0.0.0", {}}, parseCase{"05.7.3", {}},
                    parseCase{"5.07.3", {}}, parseCase{"5.7.03", {}}, parseCase{"5.7.00", {}},
                    parseCase{"5.7", {}}, parseCase{"5", {}}, parseCase{"5.7.3.1", {}},
                    parseCase{"5..3", {}}, parseCase{".5.7", {}}, parseCase{"5.7.", {}},
                    parseCase{"..", {}}, parseCase{"+5.7.3", {}}, parseCase{"-5.7.3", {}},
                    parseCase{"5.-7.3", {}}, parseCase{" 5.7.3", {}}, parseCase{"5.7.3 ", {}},
                    parseCase{"5.7.3\n", {}}, parseCase{"5.7.3\t", {}}, parseCase{"5. 7.3", {}},
                    parseCase{"5.7.4294967296", {}}, parseCase{"4294967296.0.0", {}},
                    parseCase{"5.7.99999999999999999999", {}}, parseCase{"5.7.0x3", {}},
                    parseCase{"5,7,3", {}}, parseCase{"5.7.3a", {}}, parseCase{"v5.7.3", {}},
                    parseCase{"5.7.1_0", {}}, parseCase{"５.7.3", {}},
                    parseCase{std::string("5.7.3\0", 6), {}},
                    parseCase{std::string("5.7\0.3", 6), {}}));

TEST(version57, stringWritesTheCanonicalForm) {
    // The parentheses keep the macro from splitting its arguments at the commas inside the braces.
    EXPECT_EQ((version57{5, 8, 3}).String(), "5.8.3");
    EXPECT_EQ((version57{0, 0, 0}).String(), "0.0.0");
    EXPECT_EQ((version57{10, 0, 200}).String(), "10.0.200");
    EXPECT_EQ((version57{4294967295u, 4294967295u, 4294967295u}).String(),
              "4294967295.4294967295.4294967295");
}

TEST(version57, stringAndParseRoundTrip) {
    for (version57 v : {version57{5, 7, 4}, version57{0, 1, 0}, version57{4294967295u, 0, 7},
                        version57{123, 4567, 89012}}) {
        EXPECT_EQ(parse57(v.String()), v) << v.String();
    }
}

// Compared as text, 5.7.10 would come before 5.7.9. The rows with 4294967295 check that a full
// lower component never outweighs a higher one.
TEST(version57, orderIsNumericPerComponent) {
    struct {
        version57 older, newer;
    } cases[] = {
        {{5, 7, 9}, {5, 7, 10}},
        {{5, 9, 4294967295u}, {5, 10, 0}},
        {{4294967294u, 4294967295u, 4294967295u}, {4294967295u, 0, 0}},
        {{5, 7, 3}, {5, 7, 4}},
        {{0, 0, 0}, {0, 0, 1}},
        {{1, 2, 3}, {2, 0, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_LT(c.older, c.newer) << c.older.String() << " < " << c.newer.String();
        EXPECT_GT(c.newer, c.older);
        EXPECT_NE(c.older, c.newer);
    }
    EXPECT_EQ((version57{5, 8, 1}), parse57("5.8.1"));
    // Together with the next line this pins minVersion to 5.7.3: below 5.7.4, yet not below 5.7.3.
    EXPECT_TRUE(package::minVersion < version57(5, 7, 4));
    EXPECT_FALSE(version57(5, 7, 3) > package::minVersion);
}

TEST(version57, zeroMeansNoVersion) {
    EXPECT_TRUE(version57{}.zero());
    EXPECT_TRUE(parse57("garbage").zero());
    // One nonzero component, last or first, is enough to make a version count.
    EXPECT_FALSE((version57{0, 0, 1}).zero());
    EXPECT_FALSE((version57{1, 0, 0}).zero());
}

} // namespace
