// The message box: MessageBoxW of user32.dll, found by name.
#include "launcher/library_win.h"
#include "launcher/startup.h"

namespace launcher {

void fail(std::string_view text) {
    const win::library user32(L"user32.dll");
    using messageBox = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);
    const auto box = user32.get<messageBox>("MessageBoxW");
    if (!box) return;
    const auto t = wide(text);
    const auto c = wide(caption);
    // No owner window, one OK button, the information icon.
    (void)box(nullptr, win::w(t), win::w(c), 0x40);
}

} // namespace launcher
