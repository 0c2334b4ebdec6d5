// The game start: CreateProcessW in the game's folder with the launcher's environment plus the
// origin variable, the null device for the three standard streams, both handles released at
// once.
#include "launcher/game.h"
#include "launcher/library_win.h"
#include "lobby/lobby.h"
#include "os/lasterror.h"
#include "os/path.h"
#include "os/scoped.h"
#include "os/system.h"

#include <memory>
#include <vector>

namespace launcher {

namespace {

// The environment as one block: each entry in UTF-16 with its NUL, then one more NUL.
std::vector<wchar_t> environmentBlock(const std::vector<std::string>& env) {
    std::vector<wchar_t> b;
    for (const auto& e : env) {
        const auto u = os::toUtf16(e);
        b.insert(b.end(), u.begin(), u.end());
        b.push_back(L'\0');
    }
    if (env.empty()) b.push_back(L'\0');
    b.push_back(L'\0');
    return b;
}

// An attribute list that hands the child exactly one inheritable handle.
class inheritOnly {
  public:
    explicit inheritOnly(HANDLE h) : h_(h) {
        SIZE_T size = 0;
        (void)::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        buf_ = std::make_unique<unsigned char[]>(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.get());
        if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
        list_.reset(list);
        if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &h_, sizeof h_,
                                         nullptr, nullptr))
            list_.reset();
    }
    // Neither copied nor moved: the list points at h_.
    inheritOnly(const inheritOnly&) = delete;
    inheritOnly& operator=(const inheritOnly&) = delete;
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_.get(); }

  private:
    struct listTraits {
        static LPPROC_THREAD_ATTRIBUTE_LIST invalid() { return nullptr; }
        static void release(LPPROC_THREAD_ATTRIBUTE_LIST l) { ::DeleteProcThreadAttributeList(l); }
    };
    HANDLE h_;
    std::unique_ptr<unsigned char[]> buf_; // the list's memory, kept until the list is deleted
    os::scoped<LPPROC_THREAD_ATTRIBUTE_LIST, listTraits> list_;
};

} // namespace

std::error_code startGame(const lobby::lobby& l, const std::string& path) {
    const auto program = wide(path);
    const auto folder = wide(os::dirName(path));
    const auto line = wide(commandLine(std::vector<std::string>{path}));
    if (!program || !folder || !line) return std::make_error_code(std::errc::invalid_argument);
    std::wstring mutableLine(line.view().begin(), line.view().end());
    auto env = environmentBlock(gameEnvironment(os::environment(), l.dir));

    // The null device for input, output and error. It is the one handle the game inherits: the
    // launcher's sockets and files stay with the launcher.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    const win::handle nul(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                                        nullptr));
    if (!nul) return os::lastError();
    const inheritOnly inheritNul(nul.get());
    if (!inheritNul.get()) return os::lastError();

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = nul.get();
    si.StartupInfo.hStdOutput = nul.get();
    si.StartupInfo.hStdError = nul.get();
    si.lpAttributeList = inheritNul.get();
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(win::w(program), mutableLine.data(), nullptr, nullptr, TRUE,
                          CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, env.data(),
                          win::w(folder), &si.StartupInfo, &pi))
        return os::lastError();
    // Released at once: the launcher never learns when or how the game ends.
    const win::handle process(pi.hProcess), thread(pi.hThread);
    return {};
}

} // namespace launcher
