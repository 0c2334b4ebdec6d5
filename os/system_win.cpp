// Process facilities on Windows: the wide environment calls, GetModuleFileNameW and the system's
// preferred random generator.
#include "os/lasterror.h"
#include "os/path.h"
#include "os/system.h"

#include <windows.h>

#include <bcrypt.h>

namespace os {

namespace {

std::wstring wideOf(std::string_view s) {
    std::u16string u = toUtf16(s);
    return std::wstring(u.begin(), u.end());
}

std::string narrowOf(const wchar_t* s, std::size_t n) {
    return fromUtf16(std::u16string_view(reinterpret_cast<const char16_t*>(s), n));
}

} // namespace

std::string getEnv(const std::string& name) {
    if (name.find('\0') != std::string::npos) return {};
    std::wstring w = wideOf(name);
    std::wstring buf(64, L'\0');
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        DWORD got = GetEnvironmentVariableW(w.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
        if (got == 0) return {};
        // Too small: the answer is the size needed, terminating NUL included.
        if (got >= buf.size()) {
            buf.resize(got);
            continue;
        }
        return narrowOf(buf.data(), got);
    }
}

std::vector<std::string> environment() {
    std::vector<std::string> out;
    wchar_t* block = GetEnvironmentStringsW();
    if (!block) return out;
    for (const wchar_t* p = block; *p;) {
        std::size_t n = 0;
        while (p[n])
            n++;
        out.push_back(narrowOf(p, n));
        p += n + 1;
    }
    FreeEnvironmentStringsW(block);
    return out;
}

std::expected<std::string, std::error_code> executablePath() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD got = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (got == 0) return std::unexpected(lastError());
        // A name that fills the buffer was cut short. A program started by its "\\?\" name
        // is given back in the plain form that every other path of the launcher has.
        if (got < buf.size()) return plainWindows(narrowOf(buf.data(), got));
        if (buf.size() >= 32768) return std::unexpected(lastError());
        buf.resize(buf.size() * 2);
    }
}

std::error_code secureRandom(void* buf, std::size_t n) {
    // bcrypt.dll is not among the libraries that Windows always takes from System32 (KnownDLLs),
    // so it is not imported at load time, when the program's own folder, perhaps Downloads, is
    // searched first: it is loaded here from System32 alone, once, and kept.
    using genRandom = NTSTATUS(WINAPI*)(BCRYPT_ALG_HANDLE, PUCHAR, ULONG, ULONG);
    static const genRandom gen = [] {
        const HMODULE bcrypt = LoadLibraryExW(L"bcrypt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (!bcrypt) return genRandom{};
        return reinterpret_cast<genRandom>(
            reinterpret_cast<void (*)()>(GetProcAddress(bcrypt, "BCryptGenRandom")));
    }();
    if (!gen) return std::make_error_code(std::errc::function_not_supported);
    auto* p = static_cast<unsigned char*>(buf);
    while (n > 0) {
        // At most 1 GiB a call, a round number well inside the call's 32-bit ULONG count.
        const ULONG chunk = n > 0x40000000 ? 0x40000000UL : static_cast<ULONG>(n);
        NTSTATUS st = gen(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        // The status is not a Win32 error code, so it is reported as a plain I/O failure.
        if (st < 0) return std::make_error_code(std::errc::io_error);
        p += chunk;
        n -= chunk;
    }
    return {};
}

} // namespace os
