// Game versions: three unsigned 32-bit numbers, written "%d.%d.%d", ordered numerically by
// major, then minor, then patch. 0.0.0 stands for no version at all.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace package {

struct version57 {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;

    std::string String() const;
    bool zero() const { return major == 0 && minor == 0 && patch == 0; }
    friend auto operator<=>(const version57&, const version57&) = default;
};

// The strict parser: exactly three dot-separated runs of ASCII digits, each at most 4294967295,
// in canonical form (no leading zeros). Everything else, "0.0.0" included, yields 0.0.0.
version57 parse57(std::string_view text);

// No game file at or below this version is ever accepted.
inline constexpr version57 minVersion{5, 7, 3};

} // namespace package
