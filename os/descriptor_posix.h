// The owner of a POSIX descriptor: closed when the owner goes (once: close is never repeated,
// the descriptor is gone even when it reports EINTR).
#pragma once

#include "os/scoped.h"

#include <unistd.h>

namespace os {

struct descriptorTraits {
    static constexpr int invalid() { return -1; }
    static void release(int f) { (void)::close(f); }
};
using descriptor = scoped<int, descriptorTraits>;

} // namespace os
