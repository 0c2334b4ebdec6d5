// A planted library for the tests that run the Windows launcher under Wine
// (tests/program/launcher_wine.sh): built as bcrypt.dll and put beside the launcher, where a
// program that takes its libraries from its own folder would load it. When it is loaded it
// appends one line to the file named by QUARN_PLANTED_RECORD; its BCryptGenRandom fills the
// buffer from the system's own generator, so that a launcher that did load it would still run
// and the test would see the record, not a crash.
#include <windows.h>

#include <string>

namespace {

void note() {
    wchar_t file[32768];
    const DWORD n = ::GetEnvironmentVariableW(L"QUARN_PLANTED_RECORD", file, 32768);
    if (n == 0 || n >= 32768) return;
    const HANDLE h = ::CreateFileW(file, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    const std::string line = "loaded\n";
    DWORD written = 0;
    (void)::WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    ::CloseHandle(h);
}

} // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) note();
    return TRUE;
}

// Exported as BCryptGenRandom (planted_dll.def).
extern "C" LONG WINAPI plantedGenRandom(void*, unsigned char* buf, ULONG n, ULONG) {
    using genRandom = BOOLEAN(WINAPI*)(PVOID, ULONG);
    const HMODULE advapi = ::LoadLibraryExW(L"advapi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    const auto gen = advapi ? reinterpret_cast<genRandom>(reinterpret_cast<void (*)()>(
                                  ::GetProcAddress(advapi, "SystemFunction036")))
                            : nullptr;
    return gen && gen(buf, n) ? 0 : static_cast<LONG>(0xC0000001L);
}
