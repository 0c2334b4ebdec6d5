// The last error on Windows: GetLastError.
#include "os/lasterror.h"

#include <windows.h>

namespace os {

std::error_code lastError() {
    return {static_cast<int>(::GetLastError()), std::system_category()};
}

} // namespace os
