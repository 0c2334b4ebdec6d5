// The launcher's portable pieces, on both builds: the URL token, the lobby address, the UTF-16
// texts for the Windows calls, the file dialog's record and answer, the game's environment and
// command line, and the idle watchdog over an injected clock.
#include "launcher/game.h"
#include "launcher/picker.h"
#include "launcher/startup.h"
#include "launcher/wide.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

namespace {

using namespace std::string_literals;

// --- urlToken and the lobby address ---------------------------------------------------------

TEST(LauncherToken, FortyEightLowerHexDigitsNewEachTime) {
    // Both sets gather over all 64 tokens: seen shows repeated tokens, digits shows which
    // characters the coding can produce.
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
    // 48 hex digits carry 192 bits, so a repeat among 64 random tokens does not happen by chance.
    // Likewise, a digit missing from all 3072 is a fault and not bad luck.
    EXPECT_EQ(seen.size(), 64u) << "a token came twice";
    // 64 tokens of 48 digits use all sixteen; a coding that drops the high or low half does not.
    EXPECT_EQ(digits.size(), 16u);
}

// The final slash matters: a browser resolves relative links against the last folder, so they stay
// below the token.
TEST(LauncherToken, LobbyAddressIsTheTokenFolder) {
    EXPECT_EQ(launcher::lobbyAddress("127.0.0.1:54321", std::string(48, 'a')),
              "http://127.0.0.1:54321/" + std::string(48, 'a') + "/");
}

// --- wide -----------------------------------------------------------------------------------

TEST(LauncherWide, Utf16WithTerminatingZero) {
    struct row {
        std::string text;
        std::u16string units;
    };
    // The texts cover one, two, three and four byte UTF-8. U+1F3A7 lies above U+FFFF and needs a
    // pair: less 0x10000 it is 0xF3A7, whose upper bits give D83C and whose lower ten give DFA7.
    // The literal with \x9f is split because the "e" after it would be read as another hex digit.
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
        // The pointer form is read up to its first zero and the view by its own length. Both must
        // give the same units, so the terminator is present but not counted in the view.
        EXPECT_EQ(std::u16string(w.c_str()), r.units);
        EXPECT_EQ(w.view(), r.units);
        EXPECT_EQ(w.c_str()[r.units.size()], u'\0');
    }
}

TEST(LauncherWide, ATextHoldingAZeroGivesNull) {
    // The lengths are spelled out because a std::string made from the bare literal would stop at
    // the zero. A Windows call would stop there too and act on a shortened text, so wide gives no
    // pointer at all, even when the zero is the last character.
    for (std::string t : {std::string("a\0b", 3), std::string("\0", 1), std::string("end\0", 4)}) {
        const auto w = launcher::wide(t);
        EXPECT_FALSE(w);
        EXPECT_EQ(w.c_str(), nullptr);
    }
}

// --- the file dialog ------------------------------------------------------------------------

TEST(LauncherDialog, FilterListEndsInTwoZeros) {
    // The list is made of a label and its patterns, each ended by a zero, and one more zero ends
    // the list. The s suffix keeps the zeros inside the literal; a plain pointer would end at the
    // first.
    const std::u16string expected = u"Morlenwerk Playtest (*.zip, *.exe)\0*.zip;*.exe\0\0"s;
    EXPECT_EQ(launcher::filterList(), expected);
}

// The record only points to the buffer, the filter and the title, so these locals must live as
// long as it is used.
TEST(LauncherDialog, RecordAsTheDialogExpectsIt) {
    std::vector<char16_t> file(launcher::fileUnits, u'\0');
    const auto filter = launcher::filterList();
    const auto title = launcher::wide(launcher::pickerTitle);
    const launcher::fileDialog d = launcher::makeDialog(file.data(), filter.c_str(), title.c_str());
    // 152 bytes is the size of the Windows record OPENFILENAMEW with 64-bit pointers. The dialog
    // reads the Size field to learn which layout it was given, so the field and the real size must
    // agree.
    EXPECT_EQ(sizeof d, 152u);
    EXPECT_EQ(d.Size, 152u);
    EXPECT_EQ(d.Owner, nullptr);
    EXPECT_EQ(d.Instance, nullptr);
    EXPECT_EQ(d.Filter, filter.c_str());
    EXPECT_EQ(d.Custom, nullptr);
    EXPECT_EQ(d.MaxCustom, 0u);
    // The dialog counts filters from 1; 0 would mean the custom filter, which is null here.
    EXPECT_EQ(d.FilterIndex, 1u);
    EXPECT_EQ(d.File, file.data());
    // Counted in UTF-16 units, not bytes, and equal to the length of the buffer.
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
    // The first row has text behind the zero, which must not reach the path. A buffer without a
    // zero is taken whole. A surrogate without its partner becomes U+FFFD, the bytes ef bf bd, and
    // the unit after it is kept: D800 followed by "b" gives the replacement and then "b".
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
    // The rest of the buffer stays zero, so the answer must be 10 characters long, not fileUnits.
    std::fill_n(full.begin(), 10, u'q');
    EXPECT_EQ(launcher::pickedPath(full), std::string(10, 'q'));
}

// --- the game's environment and command line --------------------------------------------------

TEST(LauncherGameEnvironment, InheritedInOrderOriginLastAndOnlyOnce) {
    // Three entries carry the name in different case, one of them with an empty value, and all
    // three must go, since Windows compares these names without case. The others differ by a
    // suffix, a prefix, a missing letter or a leading "=", so a search for part of the name would
    // drop too much.
    const std::vector<std::string> inherited = {
        "=C:=C:\\Spiele",
        "PATH=C:\\Windows",
        "quarn_pellmar_origin=x",
        "HOME=/home/a",
        "QUARN_PELLMAR_ORIGIN=/alt",
        "Quarn_Pellmar_Origin=",
        "QUARN_PELLMAR_ORIGIN_2=bleibt",
        "XQUARN_PELLMAR_ORIGIN=bleibt",
        "QUARN_PELLMAR_ORIGI=bleibt",
        "=QUARN_PELLMAR_ORIGIN=bleibt",
    };
    EXPECT_EQ(launcher::gameEnvironment(inherited, "C:\\Quarn Pellmar"),
              (std::vector<std::string>{
                  "=C:=C:\\Spiele",
                  "PATH=C:\\Windows",
                  "HOME=/home/a",
                  "QUARN_PELLMAR_ORIGIN_2=bleibt",
                  "XQUARN_PELLMAR_ORIGIN=bleibt",
                  "QUARN_PELLMAR_ORIGI=bleibt",
                  "=QUARN_PELLMAR_ORIGIN=bleibt",
                  "QUARN_PELLMAR_ORIGIN=C:\\Quarn Pellmar",
              }));
    // With nothing inherited, the game still gets its origin.
    EXPECT_EQ(launcher::gameEnvironment({}, "/opt/q"),
              (std::vector<std::string>{"QUARN_PELLMAR_ORIGIN=/opt/q"}));
}

TEST(LauncherCommandLine, QuotesAsTheCRuntimeSplits) {
    struct row {
        std::vector<std::string> args;
        std::string line;
    };
    // The program is quoted in each row, the other arguments only when they are empty or hold a
    // space or a quote. Backslashes are doubled only in front of a quote: a\\b stays as it is, a
    // trailing one is doubled so that it does not escape the closing quote, and a\"b gets three,
    // two for the backslash and one for the quote.
    const row rows[] = {
        {{"C:\\Spiele\\Quarn-Pellmar.exe"}, "\"C:\\Spiele\\Quarn-Pellmar.exe\""},
        {{"C:\\Program Files\\x.exe"}, "\"C:\\Program Files\\x.exe\""},
        {{"C:\\b.exe", "--app=http://127.0.0.1:5/t/", "--window-size=1390,874"},
         "\"C:\\b.exe\" --app=http://127.0.0.1:5/t/ --window-size=1390,874"},
        {{"p", ""}, "\"p\" \"\""},
        {{"p", "a b"}, "\"p\" \"a b\""},
        {{"p", "say \"hi\""}, "\"p\" \"say \\\"hi\\\"\""},
        {{"p", "C:\\dir with space\\"}, "\"p\" \"C:\\dir with space\\\\\""},
        {{"p", "a\\\\b"}, "\"p\" a\\\\b"},
        {{"p", "a\\\"b"}, "\"p\" \"a\\\\\\\"b\""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.line);
        EXPECT_EQ(launcher::commandLine(r.args), r.line);
    }
}

// --- the idle watchdog ----------------------------------------------------------------------

// A clock that moves only when the watchdog pauses; `onPause` may play the part of requests.
struct fakeClock {
    // Seconds, like the last activity that the watchdog compares with it.
    std::int64_t now;
    std::int64_t step;
    std::vector<std::int64_t> checks; // the times at which the watchdog looked
    int pauses = 0;
};

// Runs the watchdog on the test's own thread, with the fake clock as its time and its pause, so no
// real time passes. The caller's clock is changed in place and can be examined afterwards.
void watch(fakeClock& c, std::atomic<std::int64_t>& last,
           const std::function<void(fakeClock&)>& onPause = {}) {
    launcher::watchdog(
        last,
        [&] {
            c.checks.push_back(c.now);
            return c.now;
        },
        [&] {
            ++c.pauses;
            // Time moves before onPause runs, so a simulated request is stamped with the time that
            // the next check will see.
            c.now += c.step;
            if (onPause) onPause(c);
            ASSERT_LT(c.pauses, 10000) << "the watchdog never stopped";
        });
}

TEST(LauncherWatchdog, RunsAt119StopsAtTheCheckThatSees120) {
    std::atomic<std::int64_t> last{1'000'000};
    // The clock starts 118 seconds after the last activity. The checks see 118, 119 and 120
    // seconds of idling, and the third ends the loop, so there is one pause fewer than checks.
    fakeClock c{1'000'000 + 118, 1, {}};
    watch(c, last);
    EXPECT_EQ(c.checks, (std::vector<std::int64_t>{1'000'118, 1'000'119, 1'000'120}));
    EXPECT_EQ(c.pauses, 2);
}

TEST(LauncherWatchdog, FirstCheckAtOnceWithoutAPause) {
    std::atomic<std::int64_t> last{500};
    // Exactly at the limit: the look at the clock comes before the first pause, so a watchdog that
    // paused first would show here as a pause and a second check.
    fakeClock c{500 + 120, 3, {}};
    watch(c, last);
    EXPECT_EQ(c.checks, (std::vector<std::int64_t>{620}));
    EXPECT_EQ(c.pauses, 0);

    fakeClock later{500 + 4000, 3, {}}; // a clock far past the limit stops it too
    watch(later, last);
    EXPECT_EQ(later.pauses, 0);
}

TEST(LauncherWatchdog, ThreeSecondStepsEndBetween120And123) {
    // Three starting offsets cover each way that 3-second steps can meet the limit: from 0 the
    // last check sees 120, from 1 it goes from 118 to 121, and from 2 from 119 to 122.
    for (std::int64_t offset = 0; offset < 3; ++offset) {
        SCOPED_TRACE(offset);
        std::atomic<std::int64_t> last{10'000};
        fakeClock c{10'000 + offset, 3, {}};
        watch(c, last);
        const std::int64_t idle = c.checks.back() - last.load();
        EXPECT_GE(idle, 120);
        EXPECT_LT(idle, 123);
        // The check before the last must still have been under the limit, so the watchdog stopped
        // at the first one that reached it.
        EXPECT_LT(c.checks[c.checks.size() - 2] - last.load(), 120);
    }
}

TEST(LauncherWatchdog, ActivityKeepsItRunning) {
    std::atomic<std::int64_t> last{0};
    fakeClock c{0, 3, {}};
    // A keep-alive every 15 seconds for ten minutes, then nothing.
    watch(c, last, [&](fakeClock& k) {
        // The clock moves in threes from 0, so it meets each multiple of 15 exactly. The last
        // store comes at 600, and idling counts from there.
        if (k.now <= 600 && k.now % 15 == 0) last.store(k.now);
    });
    EXPECT_EQ(last.load(), 600);
    // 600 + 120 is 720; the upper bound allows for less than one more step.
    EXPECT_GE(c.checks.back(), 720);
    EXPECT_LT(c.checks.back(), 723);
}

} // namespace
