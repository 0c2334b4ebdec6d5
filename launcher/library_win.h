// Windows helpers of the launcher's platform files: functions found by name in system
// libraries at run time, handles that close themselves, and UTF-16 for the calls.
#pragma once

#include "launcher/wide.h"

#include <windows.h>

#include <string_view>
#include <system_error>

namespace launcher::win {

// A system library loaded by name; released when it goes.
class library {
  public:
    explicit library(const wchar_t* name) : h_(::LoadLibraryW(name)) {}
    ~library() {
        if (h_) ::FreeLibrary(h_);
    }
    library(const library&) = delete;
    library& operator=(const library&) = delete;
    explicit operator bool() const { return h_ != nullptr; }

    // The function of that name, as the given function pointer type; null when missing.
    template <class F> F get(const char* name) const {
        if (!h_) return nullptr;
        // Through void(*)(), the one function type a cast may pass through unremarked.
        return reinterpret_cast<F>(reinterpret_cast<void (*)()>(::GetProcAddress(h_, name)));
    }

  private:
    HMODULE h_;
};

// A kernel handle, closed when it goes.
class handle {
  public:
    explicit handle(HANDLE h = nullptr) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    ~handle() {
        if (h_) ::CloseHandle(h_);
    }
    handle(const handle&) = delete;
    handle& operator=(const handle&) = delete;
    HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }

  private:
    HANDLE h_;
};

// The Windows view of a converted text (both are UTF-16 units on Windows).
inline const wchar_t* w(const wideText& t) {
    return reinterpret_cast<const wchar_t*>(t.c_str());
}

inline std::error_code lastError() {
    return {static_cast<int>(::GetLastError()), std::system_category()};
}

} // namespace launcher::win
