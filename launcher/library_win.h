// Windows helpers of the launcher's platform files: functions found by name in system
// libraries at run time, handles that close themselves, and UTF-16 for the calls.
#pragma once

#include "launcher/wide.h"
#include "os/scoped.h"

#include <windows.h>

#include <string>
#include <string_view>

namespace launcher::win {

// A system library loaded by name from System32 alone (never from the program's folder or the
// current folder); released when it goes.
class library {
  public:
    explicit library(const wchar_t* name)
        : h_(::LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {}
    explicit operator bool() const { return h_.valid(); }

    // The function of that name, as the given function pointer type; null when missing.
    template <class F> F get(const char* name) const {
        if (!h_) return nullptr;
        // Through void(*)(), the one function type a cast may pass through unremarked.
        return reinterpret_cast<F>(reinterpret_cast<void (*)()>(::GetProcAddress(h_.get(), name)));
    }

    // Leaves the library loaded for the rest of the process; this object then holds nothing.
    void leaveLoaded() { (void)h_.release(); }

  private:
    struct traits {
        static HMODULE invalid() { return nullptr; }
        static void release(HMODULE h) { (void)::FreeLibrary(h); }
    };
    os::scoped<HMODULE, traits> h_;
};

// A function of a System32 library that is loaded and then left loaded for the rest of the
// process, for calls whose work may outlast them; null when the library or the function is
// missing.
template <class F> F pinned(const wchar_t* libraryName, const char* name) {
    library lib(libraryName);
    const F f = lib.get<F>(name);
    lib.leaveLoaded();
    return f;
}

// A kernel handle, closed when it goes. INVALID_HANDLE_VALUE (what CreateFileW fails with)
// counts as no handle, like null (what most other calls fail with).
struct kernelHandle {
    static HANDLE invalid() { return nullptr; }
    static void release(HANDLE h) { (void)::CloseHandle(h); }
};
class handle : public os::scoped<HANDLE, kernelHandle> {
  public:
    explicit handle(HANDLE h = nullptr) : scoped(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
};

// The process's current folder, taken when made and set again when it goes, whatever happened
// in between (the open-file dialog moves it to the folder the player browsed to, whatever the
// flags say, and a folder that is some process's current folder cannot be renamed, removed or
// ejected, and would join the search order of later library loads).
class keepCurrentFolder {
  public:
    keepCurrentFolder() {
        std::wstring buf(MAX_PATH, L'\0');
        for (;;) {
            const DWORD n = ::GetCurrentDirectoryW(static_cast<DWORD>(buf.size()), buf.data());
            if (n == 0) return; // nothing to go back to
            if (n < buf.size()) {
                buf.resize(n);
                break;
            }
            buf.resize(n); // too small: n is the size needed, its NUL included
        }
        folder_ = std::move(buf);
    }
    ~keepCurrentFolder() {
        if (!folder_.empty()) (void)::SetCurrentDirectoryW(folder_.c_str());
    }
    keepCurrentFolder(const keepCurrentFolder&) = delete;
    keepCurrentFolder& operator=(const keepCurrentFolder&) = delete;

  private:
    std::wstring folder_;
};

// Opens the address with the default handler through ShellExecuteW ("open", show normal), with
// COM set up on the calling thread as the shell wants it; true when the shell accepted it.
bool shellOpen(const std::string& address);

// The Windows view of a converted text (both are UTF-16 units on Windows).
inline const wchar_t* w(const wideText& t) {
    return reinterpret_cast<const wchar_t*>(t.c_str());
}

} // namespace launcher::win
