// The browser window: Edge, then Chrome, each under "ProgramFiles(x86)" and then
// "ProgramFiles"; else the default handler of web addresses through ShellExecuteW.
#include "launcher/game.h"
#include "launcher/library_win.h"
#include "launcher/startup.h"
#include "os/file.h"
#include "os/path.h"
#include "os/system.h"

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
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(win::w(app), mutableLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                          nullptr, &si, &pi))
        return win::lastError();
    const win::handle process(pi.hProcess), thread(pi.hThread);
    return {};
}

bool shellOpen(const std::string& address) {
    const win::library shell32(L"shell32.dll");
    using shellExecute = HINSTANCE(WINAPI*)(HWND, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, INT);
    const auto open = shell32.get<shellExecute>("ShellExecuteW");
    if (!open) return false;
    const auto file = wide(address);
    const auto verb = wide("open");
    if (!file) return false;
    const HINSTANCE r = open(nullptr, win::w(verb), win::w(file), nullptr, nullptr, 1);
    return reinterpret_cast<std::uintptr_t>(r) > 32;
}

} // namespace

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
    if (shellOpen(address)) return {};
    return errNoBrowser();
}

} // namespace launcher
