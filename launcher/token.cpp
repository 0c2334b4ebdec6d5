#include "launcher/startup.h"

#include "os/system.h"

#include <array>
#include <cstdint>

namespace launcher {

std::expected<std::string, std::error_code> urlToken() {
    std::array<std::uint8_t, 24> raw{};
    if (auto ec = os::secureRandom(raw.data(), raw.size())) return std::unexpected(ec);
    static constexpr char digits[] = "0123456789abcdef";
    std::string token;
    token.reserve(2 * raw.size());
    for (auto b : raw) {
        token += digits[b >> 4];
        token += digits[b & 15];
    }
    return token;
}

} // namespace launcher
