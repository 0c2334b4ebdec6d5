// The program entry: no command line is read. Before anything else the soft limit of open
// descriptors is raised to the hard limit (the system's soft default is often 1024); at the end
// a file chooser that is still open ends with the launcher.
#include "launcher/spawn_posix.h"
#include "launcher/startup.h"

#include <sys/resource.h>

namespace {

void raiseDescriptorLimit() {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur >= r.rlim_max) return;
    r.rlim_cur = r.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &r);
}

} // namespace

int main() {
    raiseDescriptorLimit();
    const int status = launcher::run();
    launcher::posix::endGroups();
    return status;
}
