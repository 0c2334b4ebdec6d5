// The per-user cache folder on POSIX, the stand-in for LocalAppData.
#include "launcher/startup.h"

#include "os/path.h"
#include "os/system.h"

namespace launcher {

// XDG_CACHE_HOME when it is absolute, else $HOME/.cache. The text is returned as it stands, so
// that the local path test sees a home of "//x" as it was given.
std::string cacheFolder() {
    std::string xdg = os::getEnv("XDG_CACHE_HOME");
    if (os::absPosix(xdg)) return xdg;
    std::string home = os::getEnv("HOME");
    if (home.empty()) return {};
    if (home.back() != '/') home += '/';
    return home + ".cache";
}

} // namespace launcher
