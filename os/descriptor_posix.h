// The owner of a POSIX descriptor: closed when the owner goes (once: close is never repeated,
// the descriptor is gone even when it reports EINTR). A close that finds no such descriptor
// (EBADF) means someone else closed it, and may since have closed a descriptor that another
// part of the program had been given under the same number: checked in debug builds.
#pragma once

#include "os/invariant.h"
#include "os/scoped.h"

#include <cerrno>
#include <unistd.h>

namespace os {

struct descriptorTraits {
    static constexpr int invalid() { return -1; }
    static void release(int f) {
        const bool closed = ::close(f) == 0 || errno != EBADF;
        os::invariant(closed, "a descriptor closed twice (EBADF)");
    }
};
using descriptor = scoped<int, descriptorTraits>;

} // namespace os
