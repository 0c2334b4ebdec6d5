// A stand-in for the Windows open-file dialog, for the browser tests that drive the Windows
// launcher under Wine (tests/e2e/wine.test.mjs).
//
// The launcher loads comdlg32.dll by name and calls its GetOpenFileNameW. Wine's own comdlg32
// would open a real dialog, which no headless test can answer; so the tests put this library,
// named comdlg32.dll, beside the launcher and tell Wine to prefer it to its built-in one
// (WINEDLLOVERRIDES "comdlg32=n,b"). It takes the place of the system library only, at the
// same boundary as the stand-in zenity of the Linux tests; the launcher's own code runs as it
// ships. (Windows itself never loads this copy: comdlg32 is one of its known system libraries.)
//
// One call of GetOpenFileNameW:
//   1. appends one line of JSON to the file named by QUARN_PICK_RECORD (when set) with what the
//      caller asked for: record size, owner, title, filter list, filter index, flags, buffer
//      length and the buffer's text;
//   2. waits until the file named by QUARN_PICK_ANSWER exists (the player takes their time;
//      the test writes the answer when it wants the dialog closed), reads it as UTF-8 and
//      removes it;
//   3. returns FALSE for the answer "cancel", or a path that does not fit the buffer; otherwise
//      writes the path with its NUL to the buffer, sets the name and extension offsets as the
//      real dialog does, and returns TRUE.
// Paths in the two variables are Windows paths (Z:\... under Wine).
#include <windows.h>
// After windows.h, which it builds on.
#include <commdlg.h>

namespace {

constexpr DWORD pathUnits = 32768;

// The variable's value, or false when it is unset or does not fit.
bool variable(const wchar_t* name, wchar_t* out) {
    const DWORD n = ::GetEnvironmentVariableW(name, out, pathUnits);
    return n > 0 && n < pathUnits;
}

// A heap buffer, released when it goes.
class buffer {
  public:
    explicit buffer(SIZE_T bytes) : p_(::HeapAlloc(::GetProcessHeap(), HEAP_ZERO_MEMORY, bytes)) {}
    ~buffer() {
        if (p_) ::HeapFree(::GetProcessHeap(), 0, p_);
    }
    buffer(const buffer&) = delete;
    buffer& operator=(const buffer&) = delete;
    template <class T> T* as() const { return static_cast<T*>(p_); }

  private:
    void* p_;
};

// A growing UTF-8 text for the record line.
class text {
  public:
    text() : buf_(1 << 20) {}
    void add(const char* s, int n) {
        for (int i = 0; i < n && used_ + 1 < (1 << 20); ++i)
            buf_.as<char>()[used_++] = s[i];
    }
    void add(const char* s) { add(s, lstrlenA(s)); }
    void number(unsigned long long v) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        while (n)
            add(&digits[--n], 1);
    }
    // A JSON string of UTF-16 units (n of them, or up to the first NUL when n is negative).
    void string(const wchar_t* s, int n = -1) {
        if (!s) return add("null");
        if (n < 0) n = lstrlenW(s);
        add("\"");
        for (int i = 0; i < n; ++i) {
            const wchar_t c = s[i];
            if (c == L'"' || c == L'\\') {
                const char esc[2] = {'\\', static_cast<char>(c)};
                add(esc, 2);
            } else if (c < 0x20) {
                const char* hex = "0123456789abcdef";
                const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
                add(esc, 6);
            } else {
                char utf8[8];
                // A surrogate pair is converted as one character.
                const int units = (c >= 0xD800 && c < 0xDC00 && i + 1 < n) ? 2 : 1;
                const int len = ::WideCharToMultiByte(CP_UTF8, 0, s + i, units, utf8,
                                                      sizeof utf8, nullptr, nullptr);
                add(utf8, len);
                i += units - 1;
            }
        }
        add("\"");
    }
    const char* data() const { return buf_.as<char>(); }
    DWORD size() const { return static_cast<DWORD>(used_); }

  private:
    buffer buf_;
    int used_ = 0;
};

void record(const OPENFILENAMEW* d, const wchar_t* file) {
    text t;
    t.add("{\"size\":");
    t.number(d->lStructSize);
    t.add(",\"owner\":");
    t.number(reinterpret_cast<ULONG_PTR>(d->hwndOwner));
    t.add(",\"title\":");
    t.string(d->lpstrTitle);
    // The filter list: entries until the empty one.
    t.add(",\"filter\":[");
    for (const wchar_t* f = d->lpstrFilter; f && *f; f += lstrlenW(f) + 1) {
        if (f != d->lpstrFilter) t.add(",");
        t.string(f);
    }
    t.add("],\"filterIndex\":");
    t.number(d->nFilterIndex);
    t.add(",\"flags\":");
    t.number(d->Flags);
    t.add(",\"maxFile\":");
    t.number(d->nMaxFile);
    t.add(",\"file\":");
    t.string(d->lpstrFile);
    t.add(",\"dir\":");
    t.string(d->lpstrInitialDir);
    t.add(",\"hook\":");
    t.number(reinterpret_cast<ULONG_PTR>(d->lpfnHook));
    t.add("}\n");
    const HANDLE h = ::CreateFileW(file, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    (void)::WriteFile(h, t.data(), t.size(), &written, nullptr);
    ::CloseHandle(h);
}

// Waits for the answer file, then gives its text in UTF-16 (without line ends) and removes it.
bool answer(const wchar_t* file, wchar_t* out, int units) {
    HANDLE h;
    while ((h = ::CreateFileW(file, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) ==
           INVALID_HANDLE_VALUE)
        ::Sleep(50);
    buffer bytes(1 << 16);
    DWORD n = 0;
    const BOOL read = ::ReadFile(h, bytes.as<char>(), (1 << 16) - 1, &n, nullptr);
    ::CloseHandle(h);
    ::DeleteFileW(file);
    if (!read) return false;
    while (n > 0 && (bytes.as<char>()[n - 1] == '\n' || bytes.as<char>()[n - 1] == '\r'))
        --n;
    const int len = ::MultiByteToWideChar(CP_UTF8, 0, bytes.as<char>(), static_cast<int>(n), out,
                                          units - 1);
    if (len <= 0 && n > 0) return false;
    out[len] = L'\0';
    return true;
}

} // namespace

// Exported as GetOpenFileNameW (comdlg32_standin.def).
extern "C" BOOL WINAPI standInOpen(OPENFILENAMEW* d) {
    if (!d || d->lStructSize != sizeof(OPENFILENAMEW) || !d->lpstrFile) return FALSE;
    buffer names(3 * pathUnits * sizeof(wchar_t));
    wchar_t* recordFile = names.as<wchar_t>();
    wchar_t* answerFile = recordFile + pathUnits;
    wchar_t* picked = answerFile + pathUnits;
    if (variable(L"QUARN_PICK_RECORD", recordFile)) record(d, recordFile);
    if (!variable(L"QUARN_PICK_ANSWER", answerFile)) return FALSE;
    if (!answer(answerFile, picked, static_cast<int>(pathUnits))) return FALSE;
    if (lstrcmpW(picked, L"cancel") == 0) return FALSE;
    const int len = lstrlenW(picked);
    if (len == 0 || static_cast<DWORD>(len) + 1 > d->nMaxFile) return FALSE;
    int name = 0, ext = 0;
    for (int i = 0; i < len; ++i) {
        if (picked[i] == L'\\') {
            name = i + 1;
            ext = 0;
        } else if (picked[i] == L'.') {
            ext = i + 1;
        }
    }
    ::CopyMemory(d->lpstrFile, picked, (static_cast<SIZE_T>(len) + 1) * sizeof(wchar_t));
    d->nFileOffset = static_cast<WORD>(name);
    d->nFileExtension = static_cast<WORD>(ext);
    return TRUE;
}
