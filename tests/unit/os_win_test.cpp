// The Windows platform layer where only Windows can show it: sharing modes, GetLastError codes,
// wide paths and case-insensitive environment names. Run under Wine in the cross build.
#include "os/file.h"
#include "os/system.h"

#include "tests/unit/os_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <windows.h>

namespace {

using namespace ostest;

// Checks the os layer against Windows itself: failures must carry the raw GetLastError value in
// the system category, which win builds for the comparison. The file tests each work in a
// tmpFolder of their own, while the environment test changes the variables of the process and
// removes its own at the end. Where a test needs a state with exact flags, such as a file opened
// without sharing, it calls Win32 directly, with wideOf for the path and handle to close what it
// opened.
std::error_code win(DWORD e) {
    return {static_cast<int>(e), std::system_category()};
}

// Copying unit by unit is enough because wchar_t is 16 bits on Windows; a surrogate pair stays two
// units.
std::wstring wideOf(const std::string& s) {
    auto u = os::toUtf16(s);
    return std::wstring(u.begin(), u.end());
}

// A handle held by the test itself, closed on every way out.
struct handle {
    HANDLE h;
    ~handle() {
        // CreateFileW reports failure as INVALID_HANDLE_VALUE, not null, so a failed open has
        // nothing to close.
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

TEST(WinFile, ErrorsAreGetLastError) {
    tmpFolder t;
    put(t / "file", "x");
    EXPECT_EQ(os::File::openRead(t / "none").error(), win(ERROR_FILE_NOT_FOUND));
    // Windows tells a missing last name (code 2) from a missing folder on the way to it (code 3),
    // and both must come through unchanged.
    EXPECT_EQ(os::File::openRead(t / "nodir\\x").error(), win(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(os::lstat(t / "none").error(), win(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(os::removeFile(t / "none"), win(ERROR_FILE_NOT_FOUND));
    auto taken = os::File::createNew(t / "file");
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error(), win(ERROR_FILE_EXISTS));
    // A text with a NUL inside names no file.
    EXPECT_EQ(os::File::openRead(std::string("a\0b", 3)).error(), win(ERROR_INVALID_NAME));
}

TEST(WinFile, ExistsErrorsAreBothCodes) {
    struct {
        std::error_code ec;
        bool want;
    } cases[] = {
        {win(ERROR_ALREADY_EXISTS), true}, {win(ERROR_FILE_EXISTS), true},
        {win(ERROR_ACCESS_DENIED), false}, {win(ERROR_FILE_NOT_FOUND), false},
        {std::error_code{}, false},        {std::make_error_code(std::errc::file_exists), false},
    };
    // The last row has the right meaning but the generic category, so isExists must look at the
    // system's codes and not at the portable condition.
    for (const auto& c : cases)
        EXPECT_EQ(os::isExists(c.ec), c.want) << c.ec.value();
}

TEST(WinFile, OpenReadSharesEverything) {
    tmpFolder t;
    put(t / "shared", "abc");
    auto f = os::File::openRead(t / "shared");
    ASSERT_TRUE(f.has_value());
    // While the launcher reads, others may still write the file and even rename it away.
    handle w{CreateFileW(wideOf(t / "shared").c_str(), GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
    EXPECT_NE(w.h, INVALID_HANDLE_VALUE) << GetLastError();
    // A rename needs delete access, which every open handle on the file must share: f through
    // openRead, w through its own flags. An empty error code converts to false, so EXPECT_FALSE
    // means success.
    EXPECT_FALSE(os::renameReplace(t / "shared", t / "moved"));
    char buf[3];
    // The handle follows the file and not its name, so reading still works after the rename.
    ASSERT_FALSE(os::readFullAt(*f, buf, 3, 0));
    EXPECT_EQ(std::string(buf, 3), "abc");
}

TEST(WinFile, SharingViolationPassesThrough) {
    tmpFolder t;
    put(t / "locked", "abc");
    // Share mode 0 refuses other opens for reading or writing for as long as h lives.
    handle h{CreateFileW(wideOf(t / "locked").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr)};
    ASSERT_NE(h.h, INVALID_HANDLE_VALUE);
    auto f = os::File::openRead(t / "locked");
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error(), win(ERROR_SHARING_VIOLATION));
    // A locked file must not be taken for a missing one.
    EXPECT_TRUE(os::exists(t / "locked"));
}

TEST(WinFile, StatOfFolderHandles) {
    tmpFolder t;
    fs::create_directory(fsPath(t / "d"));
    auto a = os::lstat(t / "d");
    auto b = os::lstat(t / "d\\");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->kind, os::kind::directory);
    // Both spellings name one folder and must give one id; the parent's differing id shows that
    // the id is not a constant.
    EXPECT_EQ(a->id, b->id);
    EXPECT_NE(a->id, os::lstat(t.path()).value().id);
    // Opening a folder as a file is refused by the system.
    EXPECT_FALSE(os::File::openRead(t / "d").has_value());
}

TEST(WinFile, MixedSeparatorsAndNonAsciiFolders) {
    tmpFolder t;
    // Three levels joined by both separators; the last name is one character of four UTF-8 bytes,
    // a surrogate pair in UTF-16.
    const std::string dir = t.path() + "/\xC3\xA4rger\\sch\xC3\xB6n/\xF0\x9F\x8E\xAE";
    ASSERT_FALSE(os::makeDirs(dir));
    EXPECT_TRUE(fs::is_directory(fsPath(dir)));
    auto l = os::listDir(t / "\xC3\xA4rger");
    ASSERT_FALSE(l.error);
    ASSERT_EQ(l.entries.size(), 1u);
    EXPECT_EQ(l.entries[0].name, "sch\xC3\xB6n");
    EXPECT_EQ(l.entries[0].kind, os::kind::directory);
}

TEST(WinSystem, EnvironmentNamesIgnoreCase) {
    ASSERT_TRUE(SetEnvironmentVariableW(L"Quarn_Os_Test", L"wert \u00E4 \U0001F3AE"));
    const std::string want = "wert \xC3\xA4 \xF0\x9F\x8E\xAE";
    EXPECT_EQ(os::getEnv("QUARN_OS_TEST"), want);
    EXPECT_EQ(os::getEnv("quarn_os_test"), want);
    auto env = os::environment();
    // Lookup ignores case, but the listing must keep the spelling the variable was set with.
    EXPECT_NE(std::find(env.begin(), env.end(), "Quarn_Os_Test=" + want), env.end());
    // A long value needs more than the first buffer.
    std::wstring longValue(5000, L'x');
    ASSERT_TRUE(SetEnvironmentVariableW(L"Quarn_Os_Test", longValue.c_str()));
    EXPECT_EQ(os::getEnv("QUARN_OS_TEST"), std::string(5000, 'x'));
    // A null value removes the variable, which getEnv then reports as empty text.
    ASSERT_TRUE(SetEnvironmentVariableW(L"Quarn_Os_Test", nullptr));
    EXPECT_EQ(os::getEnv("QUARN_OS_TEST"), "");
}

TEST(WinSystem, ExecutablePathIsTheModule) {
    auto p = os::executablePath();
    ASSERT_TRUE(p.has_value());
    EXPECT_TRUE(p->ends_with(".exe")) << *p;
    auto viaPath = os::lstat(*p);
    wchar_t buf[MAX_PATH * 4];
    DWORD n = GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
    ASSERT_GT(n, 0u);
    // On success n counts the characters without the NUL, so it serves directly as the length.
    EXPECT_EQ(os::toUtf16(*p), std::u16string(reinterpret_cast<const char16_t*>(buf), n));
    ASSERT_TRUE(viaPath.has_value());
    EXPECT_EQ(viaPath->kind, os::kind::regular);
}

} // namespace
