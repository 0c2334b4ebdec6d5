// The URL token, made anew at every start from the system's secure random source.
#include "launcher/startup.h"

#include "os/system.h"
#include "os/text.h"

#include <array>
#include <cstdint>

namespace launcher {

std::expected<std::string, std::error_code> urlToken() {
    std::array<std::uint8_t, 24> raw{};
    if (auto ec = os::secureRandom(raw.data(), raw.size())) return std::unexpected(ec);
    return os::hex(raw);
}

} // namespace launcher
