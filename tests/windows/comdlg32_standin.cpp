// A stand-in for the Windows open-file dialog, for the browser tests that drive the Windows
// launcher under Wine (tests/e2e/wine.test.mjs).
//
// The launcher loads comdlg32.dll by name and calls its GetOpenFileNameW. Wine's own comdlg32
// would open a real dialog, which no headless test can answer; so the tests put this library,
// named comdlg32.dll, in place of the system's and tell Wine to prefer it to its built-in one
// (WINEDLLOVERRIDES "comdlg32=n,b"). The launcher loads its system libraries from System32
// only, so the tests put this one there, in the system folder of a Wine prefix of their own. It
// takes the place of the system library only, at the same boundary as the stand-in zenity of
// the Linux tests; the launcher's own code runs as it ships.
//
// One call of GetOpenFileNameW:
//   1. appends one line of JSON to the file named by QUARN_PICK_RECORD (when set) with what the
//      caller asked for: record size, owner, title, filter list, filter index, flags, buffer
//      length and the buffer's text;
//   2. waits until the file named by QUARN_PICK_ANSWER exists (the player takes their time;
//      the test writes the answer when it wants the dialog closed), reads it as UTF-8 and
//      removes it;
//   3. moves the process's current folder, as the real dialog does whatever its flags say
//      (OFN_NOCHANGEDIR "is ineffective for GetOpenFileName"): to the folder of the chosen file,
//      or for "cancel" to the folder of the answer file, the last one the "player" browsed;
//      and appends that folder as one line to the file named by QUARN_PICK_MOVED (when set);
//   4. returns FALSE for the answer "cancel", or a path that does not fit the buffer; otherwise
//      writes the path with its NUL to the buffer, sets the name and extension offsets as the
//      real dialog does, and returns TRUE.
// Paths in the variables are Windows paths (Z:\... under Wine). Windows itself never loads this
// library: the tests put it in place of the system's comdlg32.dll in a Wine prefix of their own.
#include <windows.h>
// After windows.h, which it builds on.
#include <commdlg.h>

#include <string>
#include <string_view>

namespace {

// The variable's value; empty when it is unset or too long.
std::wstring variable(const wchar_t* name) {
    std::wstring v(32768, L'\0');
    const DWORD n = ::GetEnvironmentVariableW(name, v.data(), static_cast<DWORD>(v.size()));
    v.resize(n < v.size() ? n : 0);
    return v;
}

std::string utf8(std::wstring_view w) {
    if (w.empty()) return {};
    const int wn = static_cast<int>(w.size());
    std::string s(static_cast<std::size_t>(::WideCharToMultiByte(CP_UTF8, 0, w.data(), wn, nullptr,
                                                                 0, nullptr, nullptr)),
                  '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, w.data(), wn, s.data(), static_cast<int>(s.size()), nullptr,
                          nullptr);
    return s;
}

std::wstring utf16(std::string_view s) {
    if (s.empty()) return {};
    const int sn = static_cast<int>(s.size());
    std::wstring w(
        static_cast<std::size_t>(::MultiByteToWideChar(CP_UTF8, 0, s.data(), sn, nullptr, 0)),
        L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, s.data(), sn, w.data(), static_cast<int>(w.size()));
    return w;
}

// A JSON string of a NUL-terminated text; null for a null pointer.
std::string json(const wchar_t* text) {
    if (!text) return "null";
    std::string out = "\"";
    for (const char c : utf8(text)) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            out += "\\u00";
            out += "0123456789abcdef"[c >> 4];
            out += "0123456789abcdef"[c & 15];
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

std::string number(unsigned long long v) {
    return std::to_string(v);
}

// One line: what the caller put into the record.
void record(const OPENFILENAMEW& d, const std::wstring& file) {
    std::string filter = "["; // the entries up to the empty one
    for (const wchar_t* f = d.lpstrFilter; f && *f; f += ::lstrlenW(f) + 1) {
        if (filter.size() > 1) filter += ',';
        filter += json(f);
    }
    filter += ']';
    std::string line = "{";
    const auto field = [&line](const char* name, const std::string& value) {
        if (line.size() > 1) line += ',';
        line += '"';
        line += name;
        line += "\":";
        line += value;
    };
    field("size", number(d.lStructSize));
    field("owner", number(reinterpret_cast<ULONG_PTR>(d.hwndOwner)));
    field("title", json(d.lpstrTitle));
    field("filter", filter);
    field("filterIndex", number(d.nFilterIndex));
    field("flags", number(d.Flags));
    field("maxFile", number(d.nMaxFile));
    field("file", json(d.lpstrFile));
    field("dir", json(d.lpstrInitialDir));
    field("hook", number(reinterpret_cast<ULONG_PTR>(d.lpfnHook)));
    line += "}\n";
    const HANDLE h =
        ::CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    (void)::WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    ::CloseHandle(h);
}

// Waits until the answer file exists, then gives its text without line ends and removes it.
std::wstring answer(const std::wstring& file) {
    HANDLE h;
    while ((h = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) ==
           INVALID_HANDLE_VALUE)
        ::Sleep(50);
    std::string text(1 << 16, '\0');
    DWORD n = 0;
    if (!::ReadFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr)) n = 0;
    ::CloseHandle(h);
    ::DeleteFileW(file.c_str());
    text.resize(n);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return utf16(text);
}

// Makes the folder of this file the current folder, and notes it.
void moveTo(const std::wstring& file) {
    const auto slash = file.rfind(L'\\');
    if (slash == std::wstring::npos) return;
    std::wstring folder = file.substr(0, slash);
    if (folder.size() == 2) folder += L'\\'; // a drive's root
    if (!::SetCurrentDirectoryW(folder.c_str())) return;
    const std::wstring moved = variable(L"QUARN_PICK_MOVED");
    if (moved.empty()) return;
    const HANDLE h =
        ::CreateFileW(moved.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    const std::string line = utf8(folder) + "\n";
    DWORD written = 0;
    (void)::WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    ::CloseHandle(h);
}

} // namespace

// Exported as GetOpenFileNameW (comdlg32_standin.def).
extern "C" BOOL WINAPI standInOpen(OPENFILENAMEW* d) {
    if (!d || d->lStructSize != sizeof(OPENFILENAMEW) || !d->lpstrFile) return FALSE;
    if (const std::wstring file = variable(L"QUARN_PICK_RECORD"); !file.empty()) record(*d, file);
    const std::wstring file = variable(L"QUARN_PICK_ANSWER");
    if (file.empty()) return FALSE;
    const std::wstring picked = answer(file);
    moveTo(picked.empty() || picked == L"cancel" ? file : picked);
    if (picked.empty() || picked == L"cancel" || picked.size() + 1 > d->nMaxFile) return FALSE;
    const auto name = picked.rfind(L'\\') + 1; // 0 without a backslash
    const auto dot = picked.rfind(L'.');
    picked.copy(d->lpstrFile, picked.size());
    d->lpstrFile[picked.size()] = L'\0';
    d->nFileOffset = static_cast<WORD>(name);
    d->nFileExtension = static_cast<WORD>(dot != std::wstring::npos && dot >= name ? dot + 1 : 0);
    return TRUE;
}
