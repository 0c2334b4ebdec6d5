// The UTF-16 texts for the Windows calls.
#include "launcher/wide.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(LauncherWide, Utf16WithTerminatingZero) {
    struct row {
        std::string text;
        std::u16string units;
    };
    // The emoji row needs two units: U+1F3A7 minus 0x10000 is 0xF3A7, whose upper ten bits give
    // 0xD83C and lower ten 0xDFA7.
    const row rows[] = {
        {"", u""},
        {"Quarn", u"Quarn"},
        {"Signiertes Playtest-Paket ausw\xc3\xa4hlen", u"Signiertes Playtest-Paket ausw\u00e4hlen"},
        {"Quarn Pellmar  \xe2\x80\xa2  TORVENHALDE", u"Quarn Pellmar  \u2022  TORVENHALDE"},
        {"\xf0\x9f\x8e\xa7", std::u16string{char16_t(0xD83C), char16_t(0xDFA7)}},
        {"C:\\Spiele\\Stra\xc3\x9f"
         "e",
         u"C:\\Spiele\\Stra\u00dfe"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        const auto w = launcher::wide(r.text);
        ASSERT_TRUE(w);
        ASSERT_NE(w.c_str(), nullptr);
        EXPECT_EQ(std::u16string(w.c_str()), r.units);
        EXPECT_EQ(w.view(), r.units);
        EXPECT_EQ(w.c_str()[r.units.size()], u'\0');
    }
}

TEST(LauncherWide, ATextHoldingAZeroGivesNull) {
    // The lengths are given outright because a string built from a bare literal would end at its
    // first zero. The zero stands in the middle, alone and at the end, since each would cut the
    // text short for a Windows call.
    for (std::string t : {std::string("a\0b", 3), std::string("\0", 1), std::string("end\0", 4)}) {
        const auto w = launcher::wide(t);
        EXPECT_FALSE(w);
        EXPECT_EQ(w.c_str(), nullptr);
    }
}

} // namespace
