// The error of the last system call that failed on the calling thread, as the os/ files report
// it: a std::error_code of the system category from errno on POSIX, from GetLastError on Windows
// (which Winsock's calls set as well: WSAGetLastError reads the same value).
#pragma once

#include <system_error>

namespace os {

std::error_code lastError();

} // namespace os
