// Repeating a POSIX call that a signal interrupted before it did anything (EINTR).
#pragma once

#include <cerrno>

namespace os {

// Calls f again for as long as it fails with errno EINTR, and gives its first other result:
// for the calls that fail with a negative value and errno (open, read, pread, write, waitpid,
// waitid, getrandom). Never for close, whose descriptor is gone even when it reports EINTR.
template <class F> auto uninterrupted(F&& f) -> decltype(f()) {
    for (;;) {
        const auto r = f();
        if (r >= 0 || errno != EINTR) return r;
    }
}

} // namespace os
