// What the socket and wait files of both platforms share: the loopback address they bind and
// the deadline of a wait as the system's time-out. Not for use outside os/.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

#include <chrono>
#include <climits>

namespace os::detail {

// 127.0.0.1 at a port the system chooses (IPv4 only).
inline sockaddr_in loopback() {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return at;
}

// A wait's time-out for the deadline: -1 without one (time_point::max()), else the milliseconds
// left, rounded up so that the wait does not end before the deadline, at most INT_MAX.
inline int millisecondsTo(std::chrono::steady_clock::time_point deadline) {
    using clock = std::chrono::steady_clock;
    if (deadline == clock::time_point::max()) return -1;
    const auto left = deadline - clock::now();
    if (left <= clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

} // namespace os::detail
