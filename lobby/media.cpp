// The look-up of an embedded page file by its exact name (the list itself is generated at build
// time). The set is small, so a scan is all it takes.
#include "lobby/media.h"

namespace lobby {

const mediaFile* findMedia(std::string_view name) {
    for (const mediaFile& f : mediaFiles())
        if (f.name == name) return &f;
    return nullptr;
}

} // namespace lobby
