// Starting other programs on POSIX (spawn_posix.h): posix_spawn with the child's streams,
// folder and process group, a list of the group leaders to end with the launcher, and waits.
#include "launcher/spawn_posix.h"

#include "os/eintr_posix.h"
#include "os/system.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>

extern char** environ;

namespace launcher::posix {

namespace {

std::error_code sysError(int e) {
    return {e, std::system_category()};
}

// A posix_spawn object set up in place by Init and destroyed by Destroy when it goes. It holds
// no value that could be handed on, and is never moved: the library may point into it.
template <class T, int (*Init)(T*), int (*Destroy)(T*)> class spawnObject {
  public:
    spawnObject() : ok_(Init(&v_) == 0) {}
    ~spawnObject() {
        if (ok_) Destroy(&v_);
    }
    spawnObject(const spawnObject&) = delete;
    spawnObject& operator=(const spawnObject&) = delete;
    bool ok() const { return ok_; }
    T* get() { return &v_; }

  private:
    T v_{};
    bool ok_;
};
using fileActions = spawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init,
                                posix_spawn_file_actions_destroy>;
using spawnAttr = spawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

// The process groups that end with the launcher, by their leader's id. A leader stays listed
// until wait() has seen it end and before it is collected, so an id here never names another
// process.
struct groups {
    std::mutex mu;
    std::vector<pid_t> leaders;
    bool ended = false;
};
groups& ownGroups() {
    static groups* const g = new groups; // outlives every thread that may still wait
    return *g;
}

// A NULL-terminated vector of pointers into strings that outlive it.
std::vector<char*> pointers(const std::vector<std::string>& v, const std::string* first) {
    std::vector<char*> p;
    p.reserve(v.size() + 2);
    if (first) p.push_back(const_cast<char*>(first->c_str()));
    for (const auto& s : v)
        p.push_back(const_cast<char*>(s.c_str()));
    p.push_back(nullptr);
    return p;
}

} // namespace

std::string findProgram(std::string_view name) {
    if (name.empty() || name.find('/') != std::string_view::npos) return {};
    const std::string path = os::getEnv("PATH");
    std::string_view rest = path;
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const std::string_view folder = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
        // A relative entry (an empty one means the current folder) is never searched.
        if (folder.empty() || folder.front() != '/') continue;
        std::string candidate(folder);
        if (candidate.back() != '/') candidate += '/';
        candidate += name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

std::expected<pid_t, std::error_code> spawn(const child& c) {
    fileActions fa;
    spawnAttr attr;
    if (!fa.ok() || !attr.ok()) return std::unexpected(sysError(ENOMEM));

    int rc = posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0 && c.out >= 0) {
        rc = posix_spawn_file_actions_adddup2(fa.get(), c.out, 1);
    } else if (rc == 0 && c.quiet) {
        rc = posix_spawn_file_actions_addopen(fa.get(), 1, "/dev/null", O_WRONLY, 0);
    }
    if (rc == 0 && c.quiet)
        rc = posix_spawn_file_actions_addopen(fa.get(), 2, "/dev/null", O_WRONLY, 0);
    // Sockets and files of the launcher (the listener among them) stay with the launcher.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(fa.get(), 3);
    if (rc == 0 && !c.dir.empty())
        rc = posix_spawn_file_actions_addchdir_np(fa.get(), c.dir.c_str());
    if (rc != 0) return std::unexpected(sysError(rc));

    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (c.ownSession) flags |= POSIX_SPAWN_SETSID;
    if (c.ownGroup) flags |= POSIX_SPAWN_SETPGROUP; // group 0: the child leads a new one
    rc = posix_spawnattr_setflags(attr.get(), flags);
    if (rc == 0) rc = posix_spawnattr_setsigmask(attr.get(), &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(attr.get(), &all);
    if (rc != 0) return std::unexpected(sysError(rc));

    auto argv = pointers(c.args, &c.program);
    std::vector<char*> envp;
    if (c.env) envp = pointers(*c.env, nullptr);
    pid_t pid = -1;
    // glibc reports a failed exec of the child here and collects that child itself. A child
    // whose group ends with the launcher is started and listed under the lock, so endGroups()
    // either sees it or has already forbidden the start.
    groups& g = ownGroups();
    std::unique_lock lk(g.mu, std::defer_lock);
    if (c.ownGroup) {
        lk.lock();
        if (g.ended) return std::unexpected(sysError(ECANCELED));
        g.leaders.reserve(g.leaders.size() + 1);
    }
    rc = posix_spawn(&pid, c.program.c_str(), fa.get(), attr.get(), argv.data(),
                     c.env ? envp.data() : environ);
    if (rc != 0) return std::unexpected(sysError(rc));
    if (c.ownGroup) g.leaders.push_back(pid);
    return pid;
}

int wait(pid_t pid) {
    // Seen ended, not yet collected: off the list while its id cannot be reused.
    siginfo_t info{};
    (void)os::uninterrupted(
        [&] { return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT); });
    {
        groups& g = ownGroups();
        std::lock_guard lk(g.mu);
        std::erase(g.leaders, pid);
    }
    int status = 0;
    const pid_t r = os::uninterrupted([&] { return ::waitpid(pid, &status, 0); });
    if (r != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

void reap(pid_t pid) {
    std::thread([pid] { (void)wait(pid); }).detach();
}

void endGroups() noexcept {
    groups& g = ownGroups();
    std::lock_guard lk(g.mu);
    g.ended = true;
    for (const pid_t leader : g.leaders)
        ::kill(-leader, SIGTERM);
}

} // namespace launcher::posix
