// The loopback server's TCP sockets with plain non-blocking calls: a listener on 127.0.0.1 at a
// port the system chooses, the connections it accepts, and their reads, gathered writes and
// shutdowns. Closed when the owner goes. Errors are the system's (errno; WSAGetLastError) as
// std::error_code of the system category; wouldBlock() tells the one that means "not now", which
// a caller answers with a wait (os/wait.h).
#pragma once

#include "os/scoped.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <system_error>

namespace os {

// A socket as the system names it, and the value that names none.
#ifdef _WIN32
using nativeSocket = std::uintptr_t;                       // SOCKET
inline constexpr nativeSocket noSocket = ~nativeSocket(0); // INVALID_SOCKET
#else
using nativeSocket = int;
inline constexpr nativeSocket noSocket = -1;
#endif

// The owner's side of a socket: the value that holds none, and how one is closed.
struct socketTraits {
    static constexpr nativeSocket invalid() { return noSocket; }
    static void release(nativeSocket s);
};

class tcpSocket {
  public:
    using native = nativeSocket;

    tcpSocket() = default;

    // Listens on 127.0.0.1 (IPv4 only) at a port the system chooses, with the longest queue the
    // system allows; the listener does not block.
    static std::expected<tcpSocket, std::error_code> listenLoopback();
    // The local port.
    std::expected<std::uint16_t, std::error_code> port() const;
    // A connection waiting in the listener's queue. It does not block either: on Windows once
    // a connectionWait watches it (before that it must not be used).
    std::expected<tcpSocket, std::error_code> accept() const;

    // Reads what is there, up to n bytes; 0 once the peer has ended its side.
    std::expected<std::size_t, std::error_code> receive(void* buf, std::size_t n) const;
    // One piece of a gathered write.
    struct piece {
        const void* data;
        std::size_t size;
    };
    // Writes what fits of the pieces, in order; never raises SIGPIPE.
    std::expected<std::size_t, std::error_code> send(std::span<const piece> pieces) const;
    // Ends our side of the connection (a FIN once what is sent has gone), or both sides.
    std::error_code shutdownSend() const;
    std::error_code shutdownBoth() const;
    void close() noexcept { s_.reset(); }

    bool isOpen() const { return s_.valid(); }
    native handle() const { return s_.get(); }

  private:
    explicit tcpSocket(native s) : s_(s) {}
    scoped<native, socketTraits> s_;
};

// The error of an operation that would have to wait.
bool wouldBlock(const std::error_code& ec);
// An error that says the system is short of descriptors, handles or buffers.
bool outOfHandles(const std::error_code& ec);

} // namespace os
