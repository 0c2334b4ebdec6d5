#include "launcher/startup.h"

#include "os/system.h"

namespace launcher {

std::string cacheFolder() {
    return os::getEnv("LocalAppData");
}

} // namespace launcher
