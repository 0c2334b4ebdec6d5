#include "lobby/media.h"

namespace lobby {

const mediaFile* findMedia(std::string_view name) {
    for (const mediaFile& f : mediaFiles())
        if (f.name == name) return &f;
    return nullptr;
}

} // namespace lobby
