// Path texts: Go-style cleaning on both rule sets, joining, the folder part and the absolute
// rules. The Windows and POSIX rules are pure text work, so both builds test both.
#include "os/path.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Feeds tables of input and expected text through the path functions; each test loops over its own
// table and names the failing input in its message. The functions with Posix or Windows in their
// name must answer the same on every build, so their expected texts are literal. clean, join,
// dirName and isAbs follow os::separator, so their expectations go through native or are chosen by
// the separator. The checks are EXPECT ones, so a wrong row does not hide the rows after it. The
// tests share no state and open no files.
struct textCase {
    std::string in, want;
};

// A path written with "/" as this build's platform would print it.
std::string native(std::string s) {
    // s is a copy, so the table's own text stays as it was. With "/" as separator the loop changes
    // nothing; with a backslash "/y" becomes "\y".
    for (char& c : s)
        if (c == '/') c = os::separator;
    return s;
}

// A ".." takes away the element before it, and stays only where nothing is left to take and the
// path is relative: "abc/def/../../.." loses def, then abc, and keeps the third as "..", while
// "/abc/def/../../.." stops at "/". In the long row abc and def go, one ".." stays, ghi and jkl
// go, another stays, which gives "../../mno". A trailing slash survives only as the root itself.
TEST(Clean, Posix) {
    const textCase cases[] = {
        {"", "."},
        {".", "."},
        {"..", ".."},
        {"abc", "abc"},
        {"abc/def", "abc/def"},
        {"a/b/c", "a/b/c"},
        {"../..", "../.."},
        {"../../abc", "../../abc"},
        {"/abc", "/abc"},
        {"/", "/"},
        {"abc/", "abc"},
        {"abc/def/", "abc/def"},
        {"a/b/c/", "a/b/c"},
        {"./", "."},
        {"../", ".."},
        {"/abc/", "/abc"},
        {"abc//def//ghi", "abc/def/ghi"},
        {"//abc", "/abc"},
        {"///abc", "/abc"},
        {"//abc//", "/abc"},
        {"abc//", "abc"},
        {"abc/./def", "abc/def"},
        {"/./abc/def", "/abc/def"},
        {"abc/.", "abc"},
        {"abc/def/ghi/../jkl", "abc/def/jkl"},
        {"abc/def/../ghi/../jkl", "abc/jkl"},
        {"abc/def/..", "abc"},
        {"abc/def/../..", "."},
        {"/abc/def/../..", "/"},
        {"abc/def/../../..", ".."},
        {"/abc/def/../../..", "/"},
        {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
        {"/../abc", "/abc"},
        {"abc/./../def", "def"},
        {"abc//./../def", "def"},
        {"abc/../../././../def", "../../def"},
        {"a\\b", "a\\b"}, // a backslash is an ordinary character here
        {"...", "..."},
        {".../..x", ".../..x"},
        {"c:/x", "c:/x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(os::cleanPosix(c.in), c.want) << "cleanPosix(\"" << c.in << "\")";
}

// The drive or share in front is out of reach of "..". In "c:abc\..\..\.\.\..\def" the first ".."
// removes abc and the other two stay behind "c:", because that path is relative to the drive's
// current folder; after "c:\" or a share they would be dropped. "//abc" names a host without a
// share, so it is no share path and shrinks to "\abc". "a/../c:" needs ".\" in front, or the
// remaining "c:" would read as a drive; "..\c:" already has something before it.
TEST(Clean, Windows) {
    const textCase cases[] = {
        {"", "."},
        {"abc", "abc"},
        {"abc/def", "abc\\def"},
        {"abc\\def/ghi", "abc\\def\\ghi"},
        {"abc\\\\def//", "abc\\def"},
        {"a/b/../c", "a\\c"},
        {"..\\..\\x", "..\\..\\x"},
        {"\\", "\\"},
        {"/", "\\"},
        {"\\..\\x", "\\x"},
        {"c:", "c:."},
        {"c:\\", "c:\\"},
        {"C:/", "C:\\"},
        {"c:\\abc", "c:\\abc"},
        {"c:/abc/./def/", "c:\\abc\\def"},
        {"c:abc\\..\\..\\.\\.\\..\\def", "c:..\\..\\def"},
        {"c:\\abc\\def\\..\\..", "c:\\"},
        {"c:\\..\\abc", "c:\\abc"},
        {"c:..\\abc", "c:..\\abc"},
        {"c:\\b:\\..\\..\\..\\d", "c:\\d"},
        {"\\\\host\\share\\foo\\..\\bar", "\\\\host\\share\\bar"},
        {"//host/share/foo/../baz", "\\\\host\\share\\baz"},
        {"\\\\host\\share\\foo\\..\\..\\..\\..\\bar", "\\\\host\\share\\bar"},
        {"\\\\a\\b\\..\\c", "\\\\a\\b\\c"},
        {"\\\\a\\b", "\\\\a\\b"},
        {"\\\\a\\b\\", "\\\\a\\b\\"},
        {"//abc", "\\abc"},
        {"///abc", "\\abc"},
        {"//abc//", "\\abc"},
        {"\\\\?\\C:\\", "\\\\?\\C:\\"},
        {"\\\\?\\C:\\a\\..\\b", "\\\\?\\C:\\b"},
        // An element with ":" never becomes a drive by cleaning.
        {".\\c:", ".\\c:"},
        {".\\c:\\foo", ".\\c:\\foo"},
        {"a/../c:", ".\\c:"},
        {"a\\..\\c:", ".\\c:"},
        {"a/../c:/a", ".\\c:\\a"},
        {"a/../../c:", "..\\c:"},
        {"foo:bar", "foo:bar"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(os::cleanWindows(c.in), c.want) << "cleanWindows(\"" << c.in << "\")";
}

TEST(Clean, PlatformRule) {
    const textCase cases[] = {
        {"", "."},
        {"a//b/./c/..", "a/b"},
        {"/x/../y/", "/y"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(os::clean(c.in), native(c.want)) << c.in;
    // A backslash separates only on Windows.
    EXPECT_EQ(os::clean("a\\b\\..\\c"), os::separator == '\\' ? "a\\c" : "a\\b\\..\\c");
}

// Empty elements are left out before separators go in, so "" and "b" give "b" and not the absolute
// "/b". The joined text is then cleaned: "a/b", "..", ".." becomes "a/b/../.." and so ".". With
// nothing but empty elements the result is "", where clean alone would give ".".
TEST(Join, NonEmptyElementsWithTheSeparator) {
    struct {
        std::string a, b, c, want;
    } cases[] = {
        {"a", "b", "", "a/b"},    {"a", "b", "c", "a/b/c"}, {"a", "", "c", "a/c"},
        {"", "b", "", "b"},       {"", "", "", ""},         {"a/", "b", "", "a/b"},
        {"a/", "/b/", "", "a/b"}, {"/", "x", "", "/x"},     {"a", "../b", "", "b"},
        {"a/b", "..", "..", "."}, {"a", ".", "", "a"},      {"", "", "c", "c"},
    };
    for (const auto& c : cases) {
        // An empty third element selects the two-argument call, so one table covers both forms.
        std::string got = c.c.empty() ? os::join(c.a, c.b) : os::join(c.a, c.b, c.c);
        // A trailing empty element must add nothing, not even a separator.
        if (c.c.empty()) {
            EXPECT_EQ(os::join(c.a, c.b, ""), got);
        }
        EXPECT_EQ(got, native(c.want))
            << "join(\"" << c.a << "\", \"" << c.b << "\", \"" << c.c << "\")";
    }
}

// The folder part is the text up to the last separator, cleaned. "/a/b/../c/d" is cut to
// "/a/b/../c/" and becomes "/a/c"; "x/" has nothing after its separator, so x itself is the
// folder; "abc" has nothing before it and gives ".".
TEST(DirName, FolderPart) {
    const textCase common[] = {
        {"", "."},           {".", "."},
        {"/.", "/"},         {"/", "/"},
        {"////", "/"},       {"/foo", "/"},
        {"x/", "x"},         {"abc", "."},
        {"abc/def", "abc"},  {"a/b/.x", "a/b"},
        {"a/b/c.", "a/b"},   {"a/b/c.x", "a/b"},
        {"a//b/./c", "a/b"}, {"/a/b/../c/d", "/a/c"},
    };
    for (const auto& c : common)
        EXPECT_EQ(os::dirName(c.in), native(c.want)) << "dirName(\"" << c.in << "\")";

    // The drive or share always stays in the result. "c:a\b" gives "c:a", still relative to the
    // drive, while "c:/x" gives the root "c:\". A bare share comes back without a trailing
    // separator, but the folder of "\\host\share\a" is the share's root and keeps it.
    const textCase windowsOnly[] = {
        {"c:\\", "c:\\"},
        {"c:.", "c:."},
        {"c:\\a\\b", "c:\\a"},
        {"c:a\\b", "c:a"},
        {"c:a\\b\\c", "c:a\\b"},
        {"c:/x", "c:\\"},
        {"\\\\host\\share", "\\\\host\\share"},
        {"\\\\host\\share\\", "\\\\host\\share\\"},
        {"\\\\host\\share\\a", "\\\\host\\share\\"},
        {"\\\\host\\share\\a\\b", "\\\\host\\share\\a"},
        {"a\\b", "a"},
    };
    // Here a backslash and a drive are plain characters: "a\b" is one element with no folder, and
    // "c:" is a folder name. The double slash in front means no share and shrinks to one.
    const textCase posixOnly[] = {
        {"a\\b", "."},
        {"c:/x", "c:"},
        {"//host/share/a", "/host/share"},
    };
    // This is no template, so both branches must compile on every build; only the one for the
    // build's separator runs.
    if constexpr (os::separator == '\\') {
        for (const auto& c : windowsOnly)
            EXPECT_EQ(os::dirName(c.in), c.want) << "dirName(\"" << c.in << "\")";
    } else {
        for (const auto& c : posixOnly)
            EXPECT_EQ(os::dirName(c.in), c.want) << "dirName(\"" << c.in << "\")";
    }
}

struct absCase {
    std::string in;
    bool want;
};

TEST(Abs, WindowsRules) {
    const absCase cases[] = {
        {"C:\\x", true},        {"c:/x", true},
        {"C:\\", true},         {"C:/", true},
        {"?:\\x", true}, // only the ":" and the separator are looked at
        {"C:", false},          {"C:x", false},
        {"C:x\\y", false},      {"\\\\host\\share", true},
        {"//host/share", true}, {"\\/x", true},
        {"/\\x", true},         {"\\\\", true},
        {"\\x", false},         {"/x", false},
        {"\\", false},          {"/", false},
        {"\\??\\C:\\x", true},  {"/?\?/C:/x", true},
        {"\\??\\C:\\", true},   {"\\??\\C:", false}, // no separator after the prefix
        {"\\??\\", false},      {"\\?\\C:\\x", false},
        {"\\??C:\\x", false},   {"", false},
        {"x", false},           {"x\\y", false},
        {"..\\x", false},       {"1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(os::absWindows(c.in), c.want) << "absWindows(\"" << c.in << "\")";
}

// Only a leading "/" counts. "~/a" is relative because expanding the tilde is a shell's work.
TEST(Abs, PosixRules) {
    const absCase cases[] = {
        {"/", true},    {"/a", true},     {"//a", true},  {"a", false},    {"", false},
        {"\\a", false}, {"C:\\a", false}, {"./a", false}, {"../a", false}, {"~/a", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(os::absPosix(c.in), c.want) << "absPosix(\"" << c.in << "\")";
}

TEST(Abs, PlatformRule) {
    const absCase cases[] = {{"C:\\x", true}, {"/x", true}, {"x", false}, {"\\\\h\\s", true}};
    for (const auto& c : cases) {
        // The expected answer comes from the rule function that fits the separator, so this checks
        // which rule set isAbs picks.
        bool want = os::separator == '\\' ? os::absWindows(c.in) : os::absPosix(c.in);
        EXPECT_EQ(os::isAbs(c.in), want) << c.in;
    }
    // These two fix the answer itself, so isAbs and the rule functions cannot pass by being wrong
    // together.
    EXPECT_EQ(os::isAbs("C:\\x"), os::separator == '\\');
    EXPECT_EQ(os::isAbs("/x"), os::separator == '/');
}

// The long form for the Windows file calls: the prefix switches Windows' own normalisation off,
// so the conversion must leave exactly the name that Windows would have opened without it.
TEST(ExtendedWindows, DrivePathsGetThePrefixAfterWindowsNormalisation) {
    // Starts at 2 characters and grows by 41 a turn, so it ends after 8 turns at 330, while each
    // element stays at 40.
    std::string deep = "C:"; // past MAX_PATH
    while (deep.size() < 300)
        deep += "\\" + std::string(40, 'x');
    // An all-period name shows the trimming order: as last element "..." loses everything and
    // "C:\a\..." becomes "C:\a", but as an inner one it stays. The drive must be a letter here, so
    // "1:\x" is left alone although absWindows looks only at the ":" and the separator. The umlaut
    // literals are split before "e", since that letter would otherwise be read as one more hex
    // digit of \x9F.
    const textCase cases[] = {
        {"C:\\Spiele\\paket.zip", "\\\\?\\C:\\Spiele\\paket.zip"},
        {"c:/Spiele/paket.zip", "\\\\?\\c:\\Spiele\\paket.zip"},
        {"C:\\", "\\\\?\\C:\\"},
        {"C:/", "\\\\?\\C:\\"},
        {"Z:\\a\\\\b//c\\", "\\\\?\\Z:\\a\\b\\c"},
        // "." and ".." are names under the prefix: resolved first, never above the root.
        {"C:\\a\\.\\b\\..\\c", "\\\\?\\C:\\a\\c"},
        {"C:\\a\\..\\..\\..\\b", "\\\\?\\C:\\b"},
        {"C:\\Spiele\\..", "\\\\?\\C:\\"},
        // Trailing periods and spaces, as Windows drops them: the last element loses all of
        // them, an inner one a single period.
        {"C:\\Spiele\\paket.zip. .", "\\\\?\\C:\\Spiele\\paket.zip"},
        {"C:\\Spiele\\paket ", "\\\\?\\C:\\Spiele\\paket"},
        {"C:\\Ordner.\\paket.zip", "\\\\?\\C:\\Ordner\\paket.zip"},
        {"C:\\Ordner \\paket.zip", "\\\\?\\C:\\Ordner \\paket.zip"},
        {"C:\\...\\paket.zip", "\\\\?\\C:\\...\\paket.zip"},
        {"C:\\a\\...", "\\\\?\\C:\\a"},
        {"C:\\.hidden\\x", "\\\\?\\C:\\.hidden\\x"},
        {"C:\\Gr\xC3\xBC\xC3\x9F"
         "e\\\xF0\x9F\x8E\xAE.exe",
         "\\\\?\\C:\\Gr\xC3\xBC\xC3\x9F"
         "e\\\xF0\x9F\x8E\xAE.exe"},
        {deep, "\\\\?\\" + deep},
        // Not drive paths: left as they are, for the system (or the callers' refusal) to judge.
        {"\\\\server\\share\\paket.zip", "\\\\server\\share\\paket.zip"},
        {"//server/share/paket.zip", "//server/share/paket.zip"},
        {"\\\\?\\C:\\a\\..\\b", "\\\\?\\C:\\a\\..\\b"},
        {"\\\\.\\C:\\x", "\\\\.\\C:\\x"},
        {"\\??\\C:\\x", "\\??\\C:\\x"},
        {"C:paket.zip", "C:paket.zip"},
        {"\\Spiele\\paket.zip", "\\Spiele\\paket.zip"},
        {"Spiele\\paket.zip", "Spiele\\paket.zip"},
        {"relativ", "relativ"},
        {"1:\\x", "1:\\x"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(os::extendedWindows(c.in), c.want) << '"' << c.in << '"';
}

TEST(ExtendedWindows, BackToThePlainForm) {
    // The prefix goes only where a plain form exists: before a drive, or as "UNC\" in either case,
    // which turns into the two leading backslashes. A volume name has no such form, and "UNCx"
    // lacks the separator, so both keep the prefix.
    const textCase cases[] = {
        {"\\\\?\\C:\\Spiele\\Quarn-Lobby.exe", "C:\\Spiele\\Quarn-Lobby.exe"},
        {"\\\\?\\C:\\", "C:\\"},
        {"\\\\?\\UNC\\server\\share\\x.exe", "\\\\server\\share\\x.exe"},
        {"\\\\?\\unc\\server\\share", "\\\\server\\share"},
        {"C:\\Spiele\\x.exe", "C:\\Spiele\\x.exe"},
        {"\\\\server\\share\\x.exe", "\\\\server\\share\\x.exe"},
        {"\\\\?\\Volume{0f1e2d3c}\\x", "\\\\?\\Volume{0f1e2d3c}\\x"},
        {"\\\\?\\UNCx", "\\\\?\\UNCx"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(os::plainWindows(c.in), c.want) << '"' << c.in << '"';
    // A drive path survives the way there and back.
    for (const std::string& p : {std::string("C:\\Spiele\\paket.zip"), std::string("D:\\"),
                                 std::string("E:\\a b\\c.d\\e")})
        EXPECT_EQ(os::plainWindows(os::extendedWindows(p)), p);
}

} // namespace
