// The per-user cache folder on Windows: LocalAppData as the environment gives it, left for
// start-up's local path test to judge.
#include "launcher/startup.h"

#include "os/system.h"

namespace launcher {

std::string cacheFolder() {
    return os::getEnv("LocalAppData");
}

} // namespace launcher
