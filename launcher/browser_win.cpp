// The browser window: Edge, then Chrome, each under "ProgramFiles(x86)" and then
// "ProgramFiles"; else the default handler of web addresses through ShellExecuteW.
#include "launcher/game.h"
#include "launcher/library_win.h"
#include "launcher/startup.h"
#include "os/file.h"
#include "os/lasterror.h"
#include "os/path.h"
#include "os/system.h"

#include <objbase.h>

#include <array>

namespace launcher {

namespace {

constexpr std::array<std::string_view, 2> browsers = {
    "Microsoft/Edge/Application/msedge.exe",
    "Google/Chrome/Application/chrome.exe",
};

// Starts the program with the arguments and lets it go.
std::error_code startBrowser(const std::string& program, const std::vector<std::string>& args) {
    const auto app = wide(program);
    auto line = wide(commandLine(args));
    if (!app || !line) return std::make_error_code(std::errc::invalid_argument);
    std::wstring mutableLine(line.view().begin(), line.view().end()); // CreateProcessW writes to it
    STARTUPINFOW si{};
    si.cb = sizeof si;
    // The browser's own folder as its working folder: a browser that runs on holds the folder
    // it works in, and the launcher's folder should stay free to be moved or removed.
    const auto folder = wide(os::dirName(program));
    if (!folder) return std::make_error_code(std::errc::invalid_argument);
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(win::w(app), mutableLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                          win::w(folder), &si, &pi))
        return os::lastError();
    const win::handle process(pi.hProcess), thread(pi.hThread);
    return {};
}

} // namespace

bool win::shellOpen(const std::string& address) {
    // shell32 stays loaded: ShellExecuteW may leave work to shell extensions and threads of its
    // own that outlast the call.
    using shellExecute = HINSTANCE(WINAPI*)(HWND, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, INT);
    static const auto open = win::pinned<shellExecute>(L"shell32.dll", "ShellExecuteW");
    // The shell runs its extensions through COM, some of them only in a single-threaded
    // apartment, so this thread joins one for the call (ShellExecute's own advice).
    using coInit = HRESULT(WINAPI*)(LPVOID, DWORD);
    using coUninit = void(WINAPI*)();
    static const auto init = win::pinned<coInit>(L"ole32.dll", "CoInitializeEx");
    static const auto uninit = win::pinned<coUninit>(L"ole32.dll", "CoUninitialize");
    if (!open || !init || !uninit) return false;
    const auto file = wide(address);
    const auto verb = wide("open");
    if (!file) return false;
    const HRESULT com = init(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    const HINSTANCE r = open(nullptr, win::w(verb), win::w(file), nullptr, nullptr, 1);
    if (SUCCEEDED(com)) uninit(); // S_OK and S_FALSE each want their CoUninitialize
    return reinterpret_cast<std::uintptr_t>(r) > 32;
}

std::error_code openApp(const std::string& address) {
    for (auto relative : browsers) {
        // Both are read anew for each browser.
        for (auto var : {"ProgramFiles(x86)", "ProgramFiles"}) {
            const std::string root = os::getEnv(var);
            if (!os::absWindows(root)) continue; // unset, empty or relative
            const std::string program = os::join(root, relative);
            if (!os::exists(program)) continue;
            if (!startBrowser(program, {program, "--app=" + address, std::string(windowSize)}))
                return {};
        }
    }
    if (win::shellOpen(address)) return {};
    return errNoBrowser();
}

} // namespace launcher
