// Process facilities on POSIX: environ, /proc/self/exe and getrandom.
#include "os/system.h"

#include "os/eintr_posix.h"
#include "os/lasterror.h"

#include <cerrno>
#include <cstdlib>
#include <sys/random.h>
#include <unistd.h>

// Asks the C library for the environment and the kernel for the executable's path and random
// bytes; failed system calls come back as errno in the system category.
extern char** environ;

namespace os {

std::string getEnv(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return v ? std::string(v) : std::string();
}

std::vector<std::string> environment() {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; e++)
        out.emplace_back(*e);
    return out;
}

std::expected<std::string, std::error_code> executablePath() {
    std::string buf(256, '\0');
    for (;;) {
        ssize_t got = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (got < 0) return std::unexpected(lastError());
        // A result that fills the buffer may have been cut short: try again with more room.
        if (static_cast<std::size_t>(got) < buf.size()) {
            buf.resize(static_cast<std::size_t>(got));
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

std::error_code secureRandom(void* buf, std::size_t n) {
    auto* p = static_cast<unsigned char*>(buf);
    while (n > 0) {
        const ssize_t got = uninterrupted([&] { return ::getrandom(p, n, 0); });
        if (got < 0) return lastError();
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return {};
}

} // namespace os
