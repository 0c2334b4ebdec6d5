// The file dialog's record and its answer, on both builds.
#include "launcher/picker.h"
#include "launcher/wide.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

TEST(LauncherDialog, FilterListEndsInTwoZeros) {
    // The s suffix keeps the zeros inside the literal; without it the text would end after the
    // label. Label and patterns are each closed by a zero, and the second zero at the end closes
    // the whole list.
    const std::u16string expected = u"Morlenwerk Playtest (*.zip, *.exe)\0*.zip;*.exe\0\0"s;
    EXPECT_EQ(launcher::filterList(), expected);
}

TEST(LauncherDialog, RecordAsTheDialogExpectsIt) {
    // The record stores bare pointers into these three buffers, so they have to outlive it. The
    // checks on Filter and File compare addresses, while Title is compared by its text.
    std::vector<char16_t> file(launcher::fileUnits, u'\0');
    const auto filter = launcher::filterList();
    const auto title = launcher::wide(launcher::pickerTitle);
    const launcher::fileDialog d = launcher::makeDialog(file.data(), filter.c_str(), title.c_str());
    EXPECT_EQ(sizeof d, 152u);
    EXPECT_EQ(d.Size, 152u);
    EXPECT_EQ(d.Owner, nullptr);
    EXPECT_EQ(d.Instance, nullptr);
    EXPECT_EQ(d.Filter, filter.c_str());
    EXPECT_EQ(d.Custom, nullptr);
    EXPECT_EQ(d.MaxCustom, 0u);
    // The dialog counts filters from one; zero would mean the custom filter, which is null here.
    EXPECT_EQ(d.FilterIndex, 1u);
    EXPECT_EQ(d.File, file.data());
    EXPECT_EQ(d.MaxFile, 32768u);
    EXPECT_EQ(d.FileTitle, nullptr);
    EXPECT_EQ(d.MaxTitle, 0u);
    EXPECT_EQ(d.Dir, nullptr);
    EXPECT_EQ(std::u16string(d.Title), u"Signiertes Playtest-Paket ausw\u00e4hlen");
    EXPECT_EQ(d.Flags, 0x8180Cu);
    EXPECT_EQ(d.Offset, 0u);
    EXPECT_EQ(d.Ext, 0u);
    EXPECT_EQ(d.Default, nullptr);
    EXPECT_EQ(d.Data, 0);
    EXPECT_EQ(d.Hook, nullptr);
    EXPECT_EQ(d.Template, nullptr);
    EXPECT_EQ(d.Reserved, nullptr);
    EXPECT_EQ(d.Reserved2, 0u);
    EXPECT_EQ(d.FlagsEx, 0u);
}

TEST(LauncherDialog, AnswerUpToTheFirstZeroInUtf8) {
    struct row {
        const char* name;
        std::u16string buffer;
        std::string expected;
    };
    // Each lone surrogate becomes U+FFFD, the bytes ef bf bd, and the text after it survives. The
    // pair D83C DFA7 joins to U+1F3A7, which takes four bytes. The expected literals are split
    // after a hex escape because a following letter such as f or e would be read as another hex
    // digit.
    const row rows[] = {
        {"cut at the first zero", u"C:\\Spiele\\Gr\u00e4fin Stra\u00dfe\\Paket.zip\0C:\\rest\0"s,
         "C:\\Spiele\\Gr\xc3\xa4"
         "fin Stra\xc3\x9f"
         "e\\Paket.zip"},
        {"empty", std::u16string(8, u'\0'), ""},
        {"no zero at all", u"D:\\a.exe", "D:\\a.exe"},
        {"pair", std::u16string{u'X', char16_t(0xD83C), char16_t(0xDFA7)}, "X\xf0\x9f\x8e\xa7"},
        {"lone high surrogate", std::u16string{u'a', char16_t(0xD800), u'b'},
         "a\xef\xbf\xbd"
         "b"},
        {"lone low surrogate", std::u16string{char16_t(0xDC00), u'.', u'z'}, "\xef\xbf\xbd.z"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(launcher::pickedPath(r.buffer), r.expected);
    }
    // A full buffer of the dialog's size.
    std::u16string full(launcher::fileUnits, u'\0');
    // Ten letters in a buffer of fileUnits zeros: the answer must have length 10, not the length
    // of the buffer.
    std::fill_n(full.begin(), 10, u'q');
    EXPECT_EQ(launcher::pickedPath(full), std::string(10, 'q'));
}

} // namespace
