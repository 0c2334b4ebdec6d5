// Helpers the portable file code needs from each platform part; not for use outside os/.
#pragma once

#include <string>

namespace os::detail {

// True when the path names a folder, following links (a link to a folder counts).
bool folderAt(const std::string& path);

} // namespace os::detail
