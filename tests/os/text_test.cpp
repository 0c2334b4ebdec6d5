// Hex digits and ASCII case: the one set of helpers behind URL tokens, key texts, percent
// escapes, file extensions and environment names. No locale may change any of them.
#include "os/text.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace {

TEST(Hex, EncodesLowerCaseTwoDigitsAByte) {
    // 0x01 and 0x0f show that a leading zero is kept, without which 0x0f would shrink to "f". The
    // values from 0x80 up would come out wrong if a byte were treated as signed.
    const std::vector<std::uint8_t> bytes{0x00, 0x01, 0x0f, 0x10, 0x7f, 0x80, 0xab, 0xff};
    EXPECT_EQ(os::hex(bytes), "00010f107f80abff");
    EXPECT_EQ(os::hex({}), "");
    std::string s = "key: ";
    os::appendHex(s, bytes);
    EXPECT_EQ(s, "key: 00010f107f80abff") << "appends, keeping what was there";
}

TEST(Hex, DigitsAtTheEdgesOfTheirRanges) {
    struct digitCase {
        char c;
        int either, lowerOnly;
    };
    // Each range is tested at both ends and just outside: '/' and ':' surround the digits, '@' and
    // 'G' the capitals, '`' and 'g' the small letters. The byte 0xe0 is negative where char is
    // signed, so using it directly as a table index would read before the table.
    const digitCase cases[] = {
        {.c = '0', .either = 0, .lowerOnly = 0},      {.c = '9', .either = 9, .lowerOnly = 9},
        {.c = 'a', .either = 10, .lowerOnly = 10},    {.c = 'f', .either = 15, .lowerOnly = 15},
        {.c = 'A', .either = 10, .lowerOnly = -1},    {.c = 'F', .either = 15, .lowerOnly = -1},
        {.c = '/', .either = -1, .lowerOnly = -1},    {.c = ':', .either = -1, .lowerOnly = -1},
        {.c = '`', .either = -1, .lowerOnly = -1},    {.c = 'g', .either = -1, .lowerOnly = -1},
        {.c = '@', .either = -1, .lowerOnly = -1},    {.c = 'G', .either = -1, .lowerOnly = -1},
        {.c = ' ', .either = -1, .lowerOnly = -1},    {.c = '\0', .either = -1, .lowerOnly = -1},
        {.c = '\xe0', .either = -1, .lowerOnly = -1},
    };
    for (const auto& t : cases) {
        // The cast through unsigned char prints 0xe0 as 224 and not as a negative number.
        SCOPED_TRACE(testing::Message() << "character " << int(static_cast<unsigned char>(t.c)));
        EXPECT_EQ(os::hexDigit(t.c), t.either);
        EXPECT_EQ(os::hexDigit(t.c, os::hexLetters::lowerOnly), t.lowerOnly);
    }
}

TEST(Hex, DecodesExactlyTheWantedLength) {
    struct decodeCase {
        std::string text;
        os::hexLetters letters;
        bool ok;
        std::array<std::uint8_t, 2> want;
    };
    // The output's size sets the length: two bytes need exactly four digits, so three, five and
    // six all fail, as does the empty text. "+1ff" and "000 " have the right length, but a sign or
    // space that a number parser might let through is no digit.
    const decodeCase cases[] = {
        {.text = "00ff", .letters = os::hexLetters::either, .ok = true, .want = {0x00, 0xff}},
        {.text = "a1B2", .letters = os::hexLetters::either, .ok = true, .want = {0xa1, 0xb2}},
        {.text = "a1b2", .letters = os::hexLetters::lowerOnly, .ok = true, .want = {0xa1, 0xb2}},
        {.text = "a1B2", .letters = os::hexLetters::lowerOnly, .ok = false, .want = {}},
        {.text = "a1b", .letters = os::hexLetters::either, .ok = false, .want = {}},
        {.text = "a1b2c", .letters = os::hexLetters::either, .ok = false, .want = {}},
        {.text = "a1b2c3", .letters = os::hexLetters::either, .ok = false, .want = {}},
        {.text = "", .letters = os::hexLetters::either, .ok = false, .want = {}},
        {.text = "0g00", .letters = os::hexLetters::either, .ok = false, .want = {}},
        {.text = "000 ", .letters = os::hexLetters::either, .ok = false, .want = {}},
        {.text = "+1ff", .letters = os::hexLetters::either, .ok = false, .want = {}},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.text);
        std::array<std::uint8_t, 2> out{};
        EXPECT_EQ(os::hexDecode(t.text, out, t.letters), t.ok);
        // After a failure the output is not compared, so callers should not rely on what it then
        // holds.
        if (t.ok) {
            EXPECT_EQ(out, t.want);
        }
    }
    // With no bytes wanted, the empty text has exactly the right length; the same text fails
    // above, where two bytes are wanted.
    std::array<std::uint8_t, 0> none{};
    EXPECT_TRUE(os::hexDecode("", none)) << "nothing to decode from nothing";
}

TEST(Hex, EveryByteComesBack) {
    std::vector<std::uint8_t> all(256);
    for (std::size_t i = 0; i < all.size(); ++i)
        all[i] = static_cast<std::uint8_t>(i);
    const std::string text = os::hex(all);
    ASSERT_EQ(text.size(), 512u);
    std::vector<std::uint8_t> back(256);
    // Decoding with lowerOnly also proves that the encoder wrote no capital for any byte value.
    ASSERT_TRUE(os::hexDecode(text, back, os::hexLetters::lowerOnly));
    EXPECT_EQ(back, all);
}

TEST(Text, TrimTakesTheCharactersOffBothEnds) {
    struct trimCase {
        std::string in, chars, want;
    };
    // The characters act as a set, in any order and number. Text made up of nothing else must end
    // as the empty string, the case where a search for the first character to keep finds none.
    const trimCase cases[] = {
        {.in = " \tbytes \t", .chars = " \t", .want = "bytes"},
        {.in = "a b", .chars = " ", .want = "a b"}, // inside stays
        {.in = "\n\r key\v\f", .chars = " \t\n\r\v\f", .want = "key"},
        {.in = "\nkey", .chars = " \t", .want = "\nkey"}, // only the given characters
        {.in = "   ", .chars = " ", .want = ""},
        {.in = "", .chars = " ", .want = ""},
        {.in = "x", .chars = " ", .want = "x"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(testing::Message() << '"' << t.in << '"');
        EXPECT_EQ(os::trim(t.in, t.chars), t.want);
    }
}

TEST(Ascii, OnlyTheLettersAToZChange) {
    // The counter is an int because a char could not reach 256 and the loop would not end.
    for (int i = 0; i < 256; ++i) {
        const char c = static_cast<char>(i);
        // The expected value is worked out from the letter range alone, independent of locale: 'A'
        // is 65 and 'a' is 97, hence the 32.
        const char want = i >= 'A' && i <= 'Z' ? static_cast<char>(i + 32) : c;
        EXPECT_EQ(os::lowerAscii(c), want) << "byte " << i;
    }
    EXPECT_EQ(os::lowerAscii("Paket.ZIP"), "paket.zip");
    EXPECT_EQ(os::lowerAscii("\xC3\x84RGER.Exe"), "\xC3\x84rger.exe") << "UTF-8 stays as it is";
    EXPECT_EQ(os::lowerAscii(std::string("A\0B", 3)), std::string("a\0b", 3));
}

TEST(Ascii, EqualsIgnoringCase) {
    struct compareCase {
        std::string a, b;
        bool equal;
    };
    // Setting the bit worth 32 in both characters would be a wrong shortcut: it makes '@' equal to
    // '`' and '[' equal to '{'. The second bytes of the last row, 0x84 and 0xA4, differ by the
    // same 32.
    const compareCase cases[] = {
        {.a = "QUARN_ORIGIN", .b = "quarn_origin", .equal = true},
        {.a = "Quarn_Origin", .b = "qUARN_oRIGIN", .equal = true},
        {.a = "", .b = "", .equal = true},
        {.a = "bytes", .b = "byte", .equal = false},
        {.a = "byte", .b = "bytes", .equal = false},
        {.a = "@", .b = "`", .equal = false}, // one apart by 32, but neither a letter
        {.a = "[", .b = "{", .equal = false},
        {.a = "\xC3\x84", .b = "\xC3\xA4", .equal = false}, // Ä and ä: not ASCII
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.a + " / " + t.b);
        // Both orders are tried because a loop bounded by one text's length could take "byte" for
        // equal to "bytes" one way round and not the other.
        EXPECT_EQ(os::equalsIgnoringCase(t.a, t.b), t.equal);
        EXPECT_EQ(os::equalsIgnoringCase(t.b, t.a), t.equal);
    }
}

// The comparison for secrets answers as plain equality does: a difference in the first byte,
// in the last, or in length makes texts unequal.
TEST(Secret, EqualsInConstantTimeAsPlainEquality) {
    const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef";
    // The token with one byte changed.
    auto changed = [&](std::size_t at, char c) {
        std::string s = token;
        s[at] = c;
        return s;
    };
    struct compareCase {
        std::string a, b;
        bool equal;
    };
    const compareCase cases[] = {
        {.a = token, .b = token, .equal = true},
        {.a = "", .b = "", .equal = true},
        {.a = token, .b = changed(0, '1'), .equal = false},
        {.a = token, .b = changed(47, 'e'), .equal = false},
        {.a = token, .b = changed(47, 'F'), .equal = false}, // case counts
        {.a = token, .b = changed(24, '\x80'), .equal = false},
        {.a = token, .b = token.substr(0, 47), .equal = false},
        {.a = token, .b = token + "0", .equal = false},
        {.a = std::string("a\0b", 3), .b = std::string("a\0c", 3), .equal = false},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.a + " / " + t.b);
        EXPECT_EQ(os::equalsInConstantTime(t.a, t.b), t.equal);
        EXPECT_EQ(os::equalsInConstantTime(t.b, t.a), t.equal);
    }
}

} // namespace
