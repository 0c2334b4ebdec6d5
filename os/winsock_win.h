// Winsock for this process, for the socket files of the Windows build (not a public header).
#pragma once

#include <winsock2.h>

namespace os {

// Starts Winsock once (the library counts the calls; it is never ended); false if it failed.
inline bool winsockStarted() {
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

} // namespace os
