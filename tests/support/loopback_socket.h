// The socket calls under the loopback client (tests/support/loopback.h), one set per platform
// (loopback_posix.cpp, loopback_win.cpp). Errors are the system's, as std::error_code of the
// system category; os::wouldBlock() tells the one that means "not now".
#pragma once

#include "tests/support/loopback.h"

#include <cstddef>
#include <expected>
#include <span>
#include <system_error>

namespace loopback::sys {

// A TCP socket that does not block and is not inherited by child processes.
std::expected<native, std::error_code> open(const options& o);
// Connects to 127.0.0.1:port within the limit.
std::error_code connect(native s, int port, clock::duration limit);
// Never raises SIGPIPE.
std::expected<std::size_t, std::error_code> send(native s, const char* data, std::size_t n);
// 0 once the peer has ended the connection: closed it, or reset it.
std::expected<std::size_t, std::error_code> receive(native s, char* into, std::size_t n);
// Marks the sockets that are ready within the timeout: to be written (write) or read (else;
// readiness includes the peer's end and errors). An interrupted wait marks none.
std::error_code ready(std::span<const native> sockets, bool write, int timeoutMs,
                      std::vector<bool>& marks);
void close(native s) noexcept;

} // namespace loopback::sys
