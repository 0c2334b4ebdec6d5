// The import flow of the "import" command: the player picks a package, the path is judged by
// its name alone, and the store checks and takes the package.
#include "lobby/lobby.h"

#include "os/text.h"
#include "package/errors.h"
#include "package/version.h"

#include <algorithm>
#include <string>

namespace lobby {

std::string importPackage(lobby& l) {
    const std::string picked = l.pick();
    if (picked.empty()) return "cancel";

    // Nothing is opened for a path that is refused by its name or its place.
    const std::string ext = os::lowerAscii(store::extension(picked));
    if ((ext != ".zip" && ext != ".exe") || !store::local583(picked)) return "invalid";

    const package::version57 floor = std::max(l.installed().version, package::minVersion);
    auto stored = l.u.stage(picked, floor);
    if (stored) return "imported";
    if (stored.error() == package::errPresent) return "old";
    if (stored.error() == package::errUnsigned) return "invalid";
    return "storage";
}

} // namespace lobby
