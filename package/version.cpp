// Game version text: the "%d.%d.%d" form and its strict parser.
#include "package/version.h"

#include <charconv>

namespace package {

std::string version57::String() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

namespace {

// One part: a non-empty run of ASCII digits whose value fits in 32 bits. Leading zeros are
// left to the round-trip test in parse57.
bool part(std::string_view s, std::uint32_t& out) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
    return ec == std::errc{} && end == s.data() + s.size();
}

} // namespace

version57 parse57(std::string_view text) {
    auto dot1 = text.find('.');
    if (dot1 == std::string_view::npos) return {};
    auto dot2 = text.find('.', dot1 + 1);
    if (dot2 == std::string_view::npos) return {};
    if (text.find('.', dot2 + 1) != std::string_view::npos) return {};

    version57 v;
    if (!part(text.substr(0, dot1), v.major) ||
        !part(text.substr(dot1 + 1, dot2 - dot1 - 1), v.minor) ||
        !part(text.substr(dot2 + 1), v.patch))
        return {};
    // The canonical form only: this refuses leading zeros in any part.
    if (v.String() != text) return {};
    return v;
}

} // namespace package
