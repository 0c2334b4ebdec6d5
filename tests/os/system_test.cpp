// The text conversion, random bytes and process facts as both builds see them.
#include "os/system.h"

#include "os/file.h"
#include "os/path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <string>
#include <vector>

namespace {

// ---- text conversion ----

TEST(Utf, RoundTrip) {
    // The literals are split after some hex escapes because the escape would otherwise take in the
    // next letter: "\x9F" followed by 'e' would be read as one number. The last case gives its
    // length, 3 + 1 + 6 = 10, since a string built from the bare literal would end at the NUL.
    const std::string cases[] = {
        "",
        "plain ASCII",
        "\xC3\xA4", // ä
        "\xC3\x9F", // ß
        "Stra\xC3\x9F"
        "e \xC3\xA4\xC3\xB6\xC3\xBC", // Straße äöü
        "\xE2\x82\xAC",               // €
        "\xEF\xBF\xBF",               // U+FFFF
        "\xF0\x9F\x98\x80",           // 😀
        "\xF4\x8F\xBF\xBF",           // U+10FFFF
        "a\xF0\x9F\x8E\xAE"
        "b", // a🎮b
        std::string("nul\0inside", 10),
    };
    for (const auto& s : cases)
        EXPECT_EQ(os::fromUtf16(os::toUtf16(s)), s) << s;
}

TEST(Utf, EncodesKnownUnits) {
    // Fixed units catch a mistake that both directions share and that would cancel out in a round
    // trip. For U+1F600, taking off 0x10000 leaves 0xF600; its upper ten bits are 0x3D and its
    // lower ten 0x200, which gives 0xD83D and 0xDE00.
    struct {
        std::string in;
        std::u16string want;
    } cases[] = {
        {"A", u"A"},
        {"\xC3\xA4", u"\u00E4"},
        {"\xC3\x9F", u"\u00DF"},
        {"\xE2\x82\xAC", u"\u20AC"},
        {"\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},
        {"\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(os::toUtf16(c.in), c.want) << c.in;
        EXPECT_EQ(os::fromUtf16(c.want), c.in) << c.in;
    }
}

TEST(Utf, InvalidUtf8BecomesReplacement) {
    const char16_t r = 0xFFFD;
    // A sequence that was valid until it broke off counts as one error: E2 82 gives one
    // replacement. Where the second byte cannot follow the first, each byte is an error by itself:
    // 80 may not follow E0, so E0 80 AF gives three.
    struct {
        std::string in;
        std::u16string want;
    } cases[] = {
        {"\xC3", {r}},            // cut short at the end
        {"a\xE2\x82", {u'a', r}}, // cut short after two of three
        {"\xE2\x82"
         "A",
         {r, u'A'}},   // broken by a plain byte, which stays
        {"\x80", {r}}, // a lone continuation byte
        {"\xBF\xBF", {r, r}},
        {"\xC0\xAF", {r, r}},               // overlong "/"
        {"\xE0\x80\xAF", {r, r, r}},        // overlong
        {"\xED\xA0\x80", {r, r, r}},        // an encoded high surrogate
        {"\xED\xBF\xBF", {r, r, r}},        // an encoded low surrogate
        {"\xF4\x90\x80\x80", {r, r, r, r}}, // above U+10FFFF
        {"\xF5\x80", {r, r}},
        {"\xFF"
         "x",
         {r, u'x'}},
        {"\xC3\xA4\xC3", {0x00E4, r}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(os::toUtf16(c.in), c.want) << "case of " << c.in.size() << " bytes";
}

TEST(Utf, UnpairedSurrogateBecomesReplacement) {
    const std::string rep = "\xEF\xBF\xBD";
    // In the last case the first 0xD83D has no low half after it and is replaced alone. The second
    // must still be free to pair with 0xDE00, so rejecting a unit may not use up the one after it.
    struct {
        std::u16string in;
        std::string want;
    } cases[] = {
        {{0xD800}, rep},
        {{0xDC00}, rep},
        {{u'a', 0xD83D}, "a" + rep},
        {{0xDE00, 0xD83D}, rep + rep}, // the wrong order
        {{0xD83D, u'x'}, rep + "x"},
        {{0xD83D, 0xD83D, 0xDE00}, rep + "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(os::fromUtf16(c.in), c.want);
}

// ---- process facilities ----

TEST(System, SecureRandomFillsTheBuffer) {
    // The buffers start as zeros, so a fill that stopped early would leave a run of zeros for the
    // tail checks to find.
    std::vector<unsigned char> a(1 << 20, 0), b(1 << 20, 0);
    ASSERT_FALSE(os::secureRandom(a.data(), a.size()));
    ASSERT_FALSE(os::secureRandom(b.data(), b.size()));
    EXPECT_NE(a, b);
    // The tail is filled too: 64 zero bytes at the end by chance would be 2^-512.
    EXPECT_FALSE(std::all_of(a.end() - 64, a.end(), [](unsigned char c) { return c == 0; }));
    EXPECT_FALSE(std::all_of(b.end() - 64, b.end(), [](unsigned char c) { return c == 0; }));
    // A null pointer is accepted when the length is zero, and this counts as success.
    EXPECT_FALSE(os::secureRandom(nullptr, 0));
}

TEST(System, ExecutablePathNamesThisProgram) {
    auto p = os::executablePath();
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_TRUE(os::isAbs(*p)) << *p;
    auto i = os::lstat(*p);
    ASSERT_TRUE(i.has_value()) << *p;
    EXPECT_EQ(i->kind, os::kind::regular);
    EXPECT_GT(i->size, 0);
    // The search covers the whole path, so a folder name can satisfy it too; a program without
    // "test" anywhere in its path fails here.
    EXPECT_NE(p->find("test"), std::string::npos) << *p;
}

TEST(System, EnvironmentAgreesWithGetEnv) {
    auto env = os::environment();
    ASSERT_FALSE(env.empty());
    bool found = false;
    for (const auto& e : env) {
        // Starting at index 1 skips a leading '='. In "=C:=C:\x" the search finds index 3, which
        // gives the name "=C:" and the value "C:\x".
        auto eq = e.find('=', 1); // Windows keeps entries such as "=C:=C:\x"
        ASSERT_NE(eq, std::string::npos) << e;
        std::string name = e.substr(0, eq);
        // The upper-case copy only serves to recognise PATH in any spelling. getEnv gets the name
        // as listed, because another spelling would find nothing where names are case-sensitive.
        std::string upper = name;
        for (char& c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (upper == "PATH") {
            found = true;
            EXPECT_EQ(os::getEnv(name), e.substr(eq + 1));
        }
    }
    // The test needs PATH to be set in the environment it is run from.
    EXPECT_TRUE(found);
    EXPECT_EQ(os::getEnv("QUARN_SURELY_NOT_SET_12345"), "");
}

TEST(System, UnixNowIsTheWallClock) {
    std::int64_t before = static_cast<std::int64_t>(std::time(nullptr));
    std::int64_t now = os::unixNow();
    std::int64_t after = static_cast<std::int64_t>(std::time(nullptr));
    EXPECT_GE(now, before);
    // glibc's time() reads the coarse clock, which may still show the last second for a tick
    // after the fine clock has passed into the next one.
    EXPECT_LE(now, after + 1);
    EXPECT_GT(now, 1700000000); // after November 2023
}

} // namespace
