// The page files embedded into the executable at build time: a flat, read-only set of names and
// their bytes, as the stage step of the page left them.
#pragma once

#include <span>
#include <string_view>

namespace lobby {

struct mediaFile {
    std::string_view name, data;
};

// Every embedded file, sorted by name.
std::span<const mediaFile> mediaFiles();
// The file of that exact name, or null.
const mediaFile* findMedia(std::string_view name);

} // namespace lobby
