// The Windows file calls where only Windows can show them: sharing modes, GetLastError codes,
// wide paths, file identity and owner-only folders. Run under Wine in the cross build.
#include "os/file.h"
#include "os/system.h"

#include "tests/os/folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <string>

#include <windows.h>
// After windows.h, which they build on.
#include <aclapi.h>

#include <memory>
#include <vector>

namespace {

using namespace ostest;

std::error_code win(DWORD e) {
    return {static_cast<int>(e), std::system_category()};
}

std::wstring wideOf(const std::string& s) {
    auto u = os::toUtf16(s);
    return std::wstring(u.begin(), u.end());
}

// A handle held by the test itself, closed on every way out.
struct handle {
    HANDLE h;
    ~handle() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

TEST(WinFile, ErrorsAreGetLastError) {
    tmpFolder t;
    put(t / "file", "x");
    EXPECT_EQ(os::File::openRead(t / "none").error(), win(ERROR_FILE_NOT_FOUND));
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
    EXPECT_FALSE(os::renameReplace(t / "shared", t / "moved"));
    char buf[3];
    ASSERT_FALSE(os::readFullAt(*f, buf, 3, 0));
    EXPECT_EQ(std::string(buf, 3), "abc");
}

TEST(WinFile, SharingViolationPassesThrough) {
    tmpFolder t;
    put(t / "locked", "abc");
    handle h{CreateFileW(wideOf(t / "locked").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr)};
    ASSERT_NE(h.h, INVALID_HANDLE_VALUE);
    auto f = os::File::openRead(t / "locked");
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error(), win(ERROR_SHARING_VIOLATION));
    EXPECT_TRUE(os::exists(t / "locked"));
}

TEST(WinFile, StatOfFolderHandles) {
    tmpFolder t;
    fs::create_directory(fsPath(t / "d"));
    auto a = os::lstat(t / "d");
    auto b = os::lstat(t / "d\\");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->kind, os::kind::directory);
    EXPECT_EQ(a->id, b->id);
    EXPECT_NE(a->id, os::lstat(t.path()).value().id);
    // Opening a folder as a file is refused by the system.
    EXPECT_FALSE(os::File::openRead(t / "d").has_value());
}

TEST(WinFile, MixedSeparatorsAndNonAsciiFolders) {
    tmpFolder t;
    const std::string dir = t.path() + "/\xC3\xA4rger\\sch\xC3\xB6n/\xF0\x9F\x8E\xAE";
    ASSERT_FALSE(os::makeDirs(dir));
    EXPECT_TRUE(fs::is_directory(fsPath(dir)));
    auto l = os::listDir(t / "\xC3\xA4rger");
    ASSERT_FALSE(l.error);
    ASSERT_EQ(l.entries.size(), 1u);
    EXPECT_EQ(l.entries[0].name, "sch\xC3\xB6n");
    EXPECT_EQ(l.entries[0].kind, os::kind::directory);
}

// --- file identity ------------------------------------------------------------------------

TEST(WinFile, IdentityIsTheVolumeAndTheWholeFileId) {
    tmpFolder t;
    put(t / "a", "eins");
    put(t / "b", "zwei");
    // A second name of the same file.
    ASSERT_TRUE(CreateHardLinkW(wideOf(t / "a2").c_str(), wideOf(t / "a").c_str(), nullptr))
        << GetLastError();
    auto a = os::File::openRead(t / "a");
    ASSERT_TRUE(a.has_value());
    const auto ia = a->stat();
    ASSERT_TRUE(ia.has_value());
    FILE_ID_INFO fid;
    if (GetFileInformationByHandleEx(a->handle(), FileIdInfo, &fid, sizeof fid)) {
        // Where the system gives the 128-bit id, identity is exactly it.
        std::uint64_t low = 0, high = 0;
        for (int i = 0; i < 8; ++i) {
            low |= static_cast<std::uint64_t>(fid.FileId.Identifier[i]) << (8 * i);
            high |= static_cast<std::uint64_t>(fid.FileId.Identifier[8 + i]) << (8 * i);
        }
        EXPECT_EQ(ia->id.volume, fid.VolumeSerialNumber);
        EXPECT_EQ(ia->id.index, low);
        EXPECT_EQ(ia->id.indexHigh, high);
    } else {
        BY_HANDLE_FILE_INFORMATION fi;
        ASSERT_TRUE(GetFileInformationByHandle(a->handle(), &fi));
        EXPECT_EQ(ia->id.volume, fi.dwVolumeSerialNumber);
        EXPECT_EQ(ia->id.index, (std::uint64_t(fi.nFileIndexHigh) << 32) | fi.nFileIndexLow);
        EXPECT_EQ(ia->id.indexHigh, 0u);
    }
    EXPECT_EQ(os::lstat(t / "a").value().id, ia->id);
    EXPECT_EQ(os::lstat(t / "a2").value().id, ia->id);
    EXPECT_NE(os::lstat(t / "b").value().id, ia->id);
}

// --- long paths ---------------------------------------------------------------------------

TEST(WinFile, PathsPastMaxPathWork) {
    tmpFolder t;
    // Some 330 characters of folders, then a file, with both kinds of slash.
    std::string dir = t.path();
    while (dir.size() < 330)
        dir += (dir.size() % 2 ? "/" : "\\") + std::string(40, 'd');
    ASSERT_FALSE(os::makeDirs(dir));
    const std::string file = dir + "\\paket.exe";
    ASSERT_GT(file.size(), 300u);
    {
        auto f = os::File::createNew(file);
        ASSERT_TRUE(f.has_value()) << f.error().message();
        ASSERT_FALSE(f->write("abc", 3));
        ASSERT_FALSE(f->close());
    }
    EXPECT_TRUE(os::exists(file));
    auto l = os::lstat(file);
    ASSERT_TRUE(l.has_value());
    EXPECT_EQ(l->kind, os::kind::regular);
    EXPECT_EQ(l->size, 3);
    auto listed = os::listDir(dir);
    ASSERT_FALSE(listed.error);
    ASSERT_EQ(listed.entries.size(), 1u);
    EXPECT_EQ(listed.entries[0].name, "paket.exe");
    EXPECT_FALSE(os::renameReplace(file, dir + "\\moved.exe"));
    EXPECT_FALSE(os::removeFile(dir + "\\moved.exe"));
    EXPECT_FALSE(os::exists(dir + "\\moved.exe"));
}

// --- owner-only folders -------------------------------------------------------------------

// The folder's own access rules as the system reports them, or null.
std::unique_ptr<void, decltype(&LocalFree)> securityOf(const std::string& path, PACL* dacl) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoW(wideOf(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, dacl, nullptr, &sd) != ERROR_SUCCESS)
        sd = nullptr;
    return {sd, &LocalFree};
}

std::vector<unsigned char> wellKnown(WELL_KNOWN_SID_TYPE type) {
    std::vector<unsigned char> sid(SECURITY_MAX_SID_SIZE);
    DWORD size = static_cast<DWORD>(sid.size());
    EXPECT_TRUE(CreateWellKnownSid(type, nullptr, sid.data(), &size));
    sid.resize(size);
    return sid;
}

std::vector<unsigned char> currentUser() {
    HANDLE token = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    std::vector<unsigned char> buf(512);
    DWORD size = 0;
    EXPECT_TRUE(GetTokenInformation(token, TokenUser, buf.data(), 512, &size));
    CloseHandle(token);
    PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
    const auto* p = static_cast<unsigned char*>(sid);
    return std::vector<unsigned char>(p, p + GetLengthSid(sid));
}

// The allowed entries of a folder's access rules: (SID, access mask, flags), in order.
struct allowedEntry {
    std::vector<unsigned char> sid;
    DWORD mask;
    BYTE flags;
};
std::vector<allowedEntry> allowedOf(const std::string& path, bool& protectedRules) {
    PACL dacl = nullptr;
    const auto sd = securityOf(path, &dacl);
    EXPECT_TRUE(sd) << path;
    std::vector<allowedEntry> out;
    if (!sd || !dacl) return out;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    EXPECT_TRUE(GetSecurityDescriptorControl(sd.get(), &control, &revision));
    protectedRules = control & SE_DACL_PROTECTED;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) break;
        const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        const auto* sid = reinterpret_cast<const unsigned char*>(&allowed->SidStart);
        out.push_back(
            {std::vector<unsigned char>(sid, sid + GetLengthSid(const_cast<unsigned char*>(sid))),
             allowed->Mask, allowed->Header.AceFlags});
    }
    return out;
}

// What Wine shows of a folder's access rules is what it keeps of them, the Unix mode bits: the
// owner-only folders give nobody but the user, SYSTEM and the Administrators any access, where
// their parent (here) also lets Everyone read. Windows shows the rules as they were set:
// protected from the parent's, exactly those three entries with full access, passed on to files
// and folders inside.
TEST(WinFile, OwnerOnlyFoldersGrantNobodyElse) {
    tmpFolder t;
    ASSERT_FALSE(os::makeDir(t / "eigen", 0700));
    ASSERT_FALSE(os::makeDirs(t / "a\\b\\c", 0700));
    EXPECT_TRUE(fs::is_directory(fsPath(t / "a\\b\\c")));

    const std::vector<std::vector<unsigned char>> owners = {
        currentUser(), wellKnown(WinLocalSystemSid), wellKnown(WinBuiltinAdministratorsSid)};
    const auto isOwner = [&](const std::vector<unsigned char>& sid) {
        return std::find(owners.begin(), owners.end(), sid) != owners.end();
    };
    bool parentProtected = false;
    const auto parent = allowedOf(t.path(), parentProtected);
    const bool parentGrantsOthers =
        std::any_of(parent.begin(), parent.end(), [&](const auto& e) { return !isOwner(e.sid); });
    if (!parentGrantsOthers) std::cout << "note: the temporary folder grants nobody else either\n";

    for (const std::string& folder : {t / "eigen", t / "a", t / "a\\b", t / "a\\b\\c"}) {
        SCOPED_TRACE(folder);
        bool isProtected = false;
        const auto rules = allowedOf(folder, isProtected);
        ASSERT_FALSE(rules.empty());
        for (const auto& e : rules)
            EXPECT_TRUE(isOwner(e.sid))
                << "an entry for someone else, mask 0x" << std::hex << e.mask;
        const auto user = std::find_if(rules.begin(), rules.end(),
                                       [&](const auto& e) { return e.sid == owners[0]; });
        ASSERT_NE(user, rules.end()) << "no entry for the user";
        EXPECT_EQ(user->mask, static_cast<DWORD>(FILE_ALL_ACCESS));
        if (isProtected) {
            // The rules as set, where the system keeps them (Windows).
            ASSERT_EQ(rules.size(), 3u);
            for (std::size_t i = 0; i < 3; ++i) {
                EXPECT_EQ(rules[i].sid, owners[i]) << i;
                EXPECT_EQ(rules[i].mask, static_cast<DWORD>(FILE_ALL_ACCESS)) << i;
                EXPECT_EQ(rules[i].flags, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) << i;
            }
        }
    }
}

} // namespace
