// UTF-16 texts for the Windows calls.
#include "launcher/wide.h"

#include "os/system.h"

namespace launcher {

wideText wide(std::string_view text) {
    wideText w;
    if (text.find('\0') != std::string_view::npos) return w;
    w.text_ = os::toUtf16(text);
    w.ok_ = true;
    return w;
}

} // namespace launcher
