// The demo game on Windows: the current folder, the command line and the standard handles as the
// system reports them, a message box, and the record file opened for appending.
#include "tools/demo/demo.h"

#include "os/system.h"

#include <windows.h>
// After windows.h, which it builds on.
#include <shellapi.h>

namespace demo {

namespace {

std::wstring wideOf(const std::string& s) {
    const auto u = os::toUtf16(s);
    return std::wstring(u.begin(), u.end());
}

std::string narrow(const wchar_t* s) {
    std::u16string u;
    for (; s && *s; ++s)
        u += static_cast<char16_t>(*s);
    return os::fromUtf16(u);
}

// The null device is a character device that is not a console.
bool isNull(DWORD which) {
    const HANDLE h = ::GetStdHandle(which);
    if (!h || h == INVALID_HANDLE_VALUE) return false;
    DWORD mode = 0;
    return ::GetFileType(h) == FILE_TYPE_CHAR && !::GetConsoleMode(h, &mode);
}

} // namespace

started observe() {
    started s;
    wchar_t buf[MAX_PATH * 4];
    const DWORD n = ::GetCurrentDirectoryW(static_cast<DWORD>(std::size(buf)), buf);
    if (n > 0 && n < std::size(buf)) s.cwd = narrow(buf);
    int argc = 0;
    if (LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc)) {
        for (int i = 0; i < argc; ++i)
            s.argv.push_back(narrow(argv[i]));
        ::LocalFree(argv);
    }
    s.nullStdio[0] = isNull(STD_INPUT_HANDLE);
    s.nullStdio[1] = isNull(STD_OUTPUT_HANDLE);
    s.nullStdio[2] = isNull(STD_ERROR_HANDLE);
    return s;
}

void show(const std::string& title, const std::string& text) {
    (void)::MessageBoxW(nullptr, wideOf(text).c_str(), wideOf(title).c_str(),
                        MB_OK | MB_ICONINFORMATION);
}

bool appendLine(const std::string& path, const std::string& line) {
    const HANDLE h =
        ::CreateFileW(wideOf(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const bool ok =
        ::WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) &&
        written == line.size();
    return ::CloseHandle(h) && ok;
}

} // namespace demo

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    return demo::run();
}
