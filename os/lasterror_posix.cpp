// The last error on POSIX: errno.
#include "os/lasterror.h"

#include <cerrno>

namespace os {

std::error_code lastError() {
    return {errno, std::system_category()};
}

} // namespace os
