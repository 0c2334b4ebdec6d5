// Invariants of our own code, checked in debug and sanitizer builds and left out of the shipped
// program: a broken one is a fault of ours, not something the input or the system did, so it
// ends the process with what broke, where a test sees it, instead of going on with a state that
// no comment describes.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace os {

#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__)
inline constexpr bool invariantsChecked = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool invariantsChecked = true;
#else
inline constexpr bool invariantsChecked = false;
#endif
#else
inline constexpr bool invariantsChecked = false;
#endif

// Ends the process with "invariant broken: <what>" on standard error unless `holds`; does
// nothing in a build without the checks.
inline void invariant(bool holds, const char* what) noexcept {
    if (!invariantsChecked || holds) return;
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

} // namespace os
