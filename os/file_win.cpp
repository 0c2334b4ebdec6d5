// The file layer on Windows: wide paths in their long form, handles, ReadFile at a tracked file
// pointer, the handle's own information (volume serial and file id, attributes and reparse tag),
// owner-only folders, GetLastError.
#include "os/file.h"
#include "os/file_detail.h"
#include "os/lasterror.h"
#include "os/path.h"
#include "os/scoped.h"
#include "os/system.h"

#include <windows.h>
// After windows.h, which they build on.
#include <sddl.h>

#include <memory>
#include <vector>

namespace os {

namespace {

std::error_code errorOf(DWORD e) {
    return {static_cast<int>(e), std::system_category()};
}

// The path as the W functions want it: a drive path in its "\\?\" form, so that no length
// limit of MAX_PATH applies; a NUL inside the text can name no file.
bool widePath(const std::string& path, std::wstring& out) {
    if (path.find('\0') != std::string::npos) return false;
    std::u16string u = toUtf16(extendedWindows(path));
    out.assign(u.begin(), u.end());
    return true;
}

const DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The most that one ReadFile or WriteFile call is asked to move: 1 GiB, a round number well
// inside the call's 32-bit DWORD count; a larger request is a short read, or a loop of writes.
constexpr std::size_t maxTransfer = 0x40000000;

DWORD transferOf(std::size_t n) {
    return static_cast<DWORD>(n > maxTransfer ? maxTransfer : n);
}

std::expected<File, std::error_code> openWith(const std::string& path, DWORD access, DWORD share,
                                              DWORD disposition, DWORD flags) {
    std::wstring w;
    if (!widePath(path, w)) return std::unexpected(errorOf(ERROR_INVALID_NAME));
    HANDLE h = CreateFileW(w.c_str(), access, share, nullptr, disposition, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(lastError());
    return File(h);
}

// A search of FindFirstFileW, ended by FindClose on every way out of listDir.
struct findTraits {
    static HANDLE invalid() { return INVALID_HANDLE_VALUE; }
    static void release(HANDLE h) { (void)FindClose(h); }
};
using findHandle = scoped<HANDLE, findTraits>;

} // namespace

bool detail::folderAt(const std::string& path) {
    // Opening without FILE_FLAG_OPEN_REPARSE_POINT follows a link to what it names.
    auto f = openWith(path, 0, shareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (!f) return false;
    BY_HANDLE_FILE_INFORMATION fi;
    return GetFileInformationByHandle(f->handle(), &fi) &&
           (fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::expected<File, std::error_code> File::openRead(const std::string& path) {
    return openWith(path, GENERIC_READ, shareAll, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
}

std::expected<File, std::error_code> File::createNew(const std::string& path) {
    // CREATE_NEW fails on any existing name, a link included, so nothing is ever followed.
    return openWith(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
}

bool File::isOpen() const {
    return h_ != INVALID_HANDLE_VALUE && h_ != nullptr;
}

File::native File::release() {
    native h = h_;
    h_ = INVALID_HANDLE_VALUE;
    pos_ = -1;
    atEnd_ = false;
    return h;
}

std::expected<info, std::error_code> File::stat() const {
    BY_HANDLE_FILE_INFORMATION fi;
    if (!GetFileInformationByHandle(h_, &fi)) return std::unexpected(lastError());
    DWORD tag = 0;
    if (fi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        FILE_ATTRIBUTE_TAG_INFO ti;
        // Without its tag a reparse point stays unknown, which the kind rule never calls
        // regular.
        if (GetFileInformationByHandleEx(h_, FileAttributeTagInfo, &ti, sizeof ti))
            tag = ti.ReparseTag;
    }
    info i;
    i.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(fi.nFileSizeHigh) << 32) |
                                       fi.nFileSizeLow);
    i.kind = windowsKind(fi.dwFileAttributes, tag);
    // The 64-bit file index is not unique on ReFS; FILE_ID_INFO gives the 64-bit volume serial
    // and the whole 128-bit id wherever the file system answers it. The file system decides
    // which of the two a file gets, so both looks at one file always agree on the form.
    FILE_ID_INFO id;
    if (GetFileInformationByHandleEx(h_, FileIdInfo, &id, sizeof id)) {
        std::uint64_t low = 0, high = 0;
        for (int b = 0; b < 8; ++b) {
            low |= static_cast<std::uint64_t>(id.FileId.Identifier[b]) << (8 * b);
            high |= static_cast<std::uint64_t>(id.FileId.Identifier[8 + b]) << (8 * b);
        }
        i.id.volume = id.VolumeSerialNumber;
        i.id.index = low;
        i.id.indexHigh = high;
    } else {
        i.id.volume = fi.dwVolumeSerialNumber;
        i.id.index = (static_cast<std::uint64_t>(fi.nFileIndexHigh) << 32) | fi.nFileIndexLow;
    }
    return i;
}

// Under Wine a ReadFile at an explicit offset (an OVERLAPPED one) costs several times one at the
// handle's file pointer, while on Windows both are cheap. So the read goes to the file pointer,
// which is first set to off unless the last read or write ended exactly there: a front-to-back
// reader pays one move, and every read still starts at exactly the offset it names. A failed
// move or read leaves the pointer unknown, and the next read sets it again.
std::expected<std::size_t, std::error_code> File::readAt(void* buf, std::size_t n,
                                                         std::int64_t off) const {
    if (off < 0) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    const DWORD want = transferOf(n);
    std::lock_guard hold(at_);
    atEnd_ = false;
    if (pos_ != off) {
        pos_ = -1;
        LARGE_INTEGER to;
        to.QuadPart = off;
        if (!SetFilePointerEx(h_, to, nullptr, FILE_BEGIN)) return std::unexpected(lastError());
        pos_ = off;
    }
    DWORD got = 0;
    if (!ReadFile(h_, buf, want, &got, nullptr)) {
        DWORD e = GetLastError();
        pos_ = -1;
        if (e == ERROR_HANDLE_EOF) return 0;
        return std::unexpected(errorOf(e));
    }
    pos_ = off + static_cast<std::int64_t>(got);
    return static_cast<std::size_t>(got);
}

// Windows takes this hint only when a file is opened (FILE_FLAG_SEQUENTIAL_SCAN), and Wine does
// nothing with it; a check timed under Wine showed no difference, so no open asks for it.
void File::adviseSequential() const noexcept {}

// Writes go to the end of the file, which for the files this layer writes (made empty by
// createNew, shared with no other writer, and filled in order) is exactly the sequential write
// position. Reads move the file pointer, so the first write after one puts it back at the end;
// a run of writes then goes out at the pointer, as cheap under Wine as reads there.
std::error_code File::write(const void* buf, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(buf);
    std::lock_guard hold(at_);
    if (!atEnd_) {
        pos_ = -1;
        LARGE_INTEGER zero{}, end;
        if (!SetFilePointerEx(h_, zero, &end, FILE_END)) return lastError();
        pos_ = end.QuadPart;
        atEnd_ = true;
    }
    while (n > 0) {
        const DWORD chunk = transferOf(n);
        DWORD put = 0;
        if (!WriteFile(h_, p, chunk, &put, nullptr)) {
            pos_ = -1;
            atEnd_ = false;
            return lastError();
        }
        if (put == 0) return std::make_error_code(std::errc::io_error);
        pos_ += static_cast<std::int64_t>(put);
        p += put;
        n -= put;
    }
    return {};
}

std::error_code File::sync() {
    if (!FlushFileBuffers(h_)) return lastError();
    return {};
}

// Windows has no permission bits; the file keeps the folder's inherited access rules.
std::error_code File::chmod(unsigned) {
    return {};
}

std::error_code File::close() {
    if (!isOpen()) return {};
    HANDLE h = release();
    if (!CloseHandle(h)) return lastError();
    return {};
}

std::expected<info, std::error_code> lstat(const std::string& path) {
    // No access rights asked: this only looks, and works on folders and on the reparse point
    // itself rather than its target.
    auto f = openWith(path, 0, shareAll, OPEN_EXISTING,
                      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS);
    if (!f) return std::unexpected(f.error());
    return f->stat();
}

bool exists(const std::string& path) {
    std::wstring w;
    if (!widePath(path, w)) return false;
    if (GetFileAttributesW(w.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
    // A file held open without sharing still exists.
    return GetLastError() == ERROR_SHARING_VIOLATION;
}

namespace {

// The access rules of an owner-only folder, in the system's text form.
std::expected<std::wstring, std::error_code> ownerOnlyRules() {
    scoped<HANDLE, freedBy<HANDLE, CloseHandle>> token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.out()))
        return std::unexpected(lastError());
    DWORD size = 0;
    (void)GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buf(size ? size : 1);
    if (!GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size))
        return std::unexpected(lastError());
    scoped<wchar_t*, freedBy<wchar_t*, LocalFree>> sid;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, sid.out()))
        return std::unexpected(lastError());
    const std::wstring user(sid.get());
    // Protected ("P"): nothing of the parent's rules is inherited. Full access ("FA") for the
    // user, SYSTEM ("SY") and the Administrators ("BA"), passed on to the files ("OI") and
    // folders ("CI") inside, as Windows sets the user's own profile folders.
    return L"D:P(A;OICI;FA;;;" + user + L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
}

} // namespace

std::error_code makeDir(const std::string& path, unsigned mode) {
    std::wstring w;
    if (!widePath(path, w)) return errorOf(ERROR_INVALID_NAME);
    // Owner-only permission bits (0700) are, on Windows, a folder of the owner's own rules;
    // anything else keeps what the parent folder passes on.
    if ((mode & 077) == 0) {
        auto rules = ownerOnlyRules();
        if (!rules) return rules.error();
        PSECURITY_DESCRIPTOR sd = nullptr;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(rules->c_str(), SDDL_REVISION_1,
                                                                  &sd, nullptr))
            return lastError();
        const std::unique_ptr<void, decltype(&LocalFree)> freeSd(sd, &LocalFree);
        SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
        if (!CreateDirectoryW(w.c_str(), &sa)) return lastError();
        return {};
    }
    if (!CreateDirectoryW(w.c_str(), nullptr)) return lastError();
    return {};
}

bool isExists(std::error_code ec) {
    return ec.category() == std::system_category() &&
           (ec.value() == ERROR_ALREADY_EXISTS || ec.value() == ERROR_FILE_EXISTS);
}

listing listDir(const std::string& path) {
    listing out;
    std::string pattern = path;
    if (!pattern.empty() && pattern.back() != '\\' && pattern.back() != '/') pattern += '\\';
    pattern += '*';
    std::wstring w;
    if (!widePath(pattern, w)) {
        out.error = errorOf(ERROR_INVALID_NAME);
        return out;
    }
    WIN32_FIND_DATAW fd;
    const findHandle f(FindFirstFileW(w.c_str(), &fd));
    if (!f) {
        out.error = lastError();
        return out;
    }
    for (;;) {
        std::string name = fromUtf16(reinterpret_cast<const char16_t*>(fd.cFileName));
        if (name != "." && name != "..") {
            // dwReserved0 holds the reparse tag when the reparse-point attribute is set.
            DWORD tag = (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? fd.dwReserved0 : 0;
            out.entries.push_back({std::move(name), windowsKind(fd.dwFileAttributes, tag)});
        }
        if (!FindNextFileW(f.get(), &fd)) {
            DWORD e = GetLastError();
            if (e != ERROR_NO_MORE_FILES) out.error = errorOf(e);
            break;
        }
    }
    return out;
}

std::error_code renameReplace(const std::string& from, const std::string& to) {
    std::wstring a, b;
    if (!widePath(from, a) || !widePath(to, b)) return errorOf(ERROR_INVALID_NAME);
    if (!MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING)) return lastError();
    return {};
}

std::error_code removeFile(const std::string& path) {
    std::wstring w;
    if (!widePath(path, w)) return errorOf(ERROR_INVALID_NAME);
    if (!DeleteFileW(w.c_str())) return lastError();
    return {};
}

} // namespace os
