// Process-wide facilities of the platform: environment, own executable, secure random bytes,
// clocks, and text conversion for the Windows calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace os {

// The value of an environment variable; empty when it is unset (names compare without regard
// to case on Windows, as the system does).
std::string getEnv(const std::string& name);

// The whole environment of this process, "NAME=value" entries in their order.
std::vector<std::string> environment();

// The full path of the running executable (/proc/self/exe; GetModuleFileNameW).
std::expected<std::string, std::error_code> executablePath();

// Fills the buffer completely from the system's cryptographically secure source
// (getrandom; BCryptGenRandom), or reports an error. There is no weaker fallback.
std::error_code secureRandom(void* buf, std::size_t n);

// Whole seconds since 1970-01-01 UTC from the wall clock.
std::int64_t unixNow();

// Decodes one code point of strict UTF-8 at s[i] (i < s.size()) and moves i past it; a broken
// sequence gives nullopt and moves i past the broken piece (at least one byte).
std::optional<char32_t> decodeUtf8(std::string_view s, std::size_t& i);

// UTF-8 to UTF-16 and back. Invalid input becomes U+FFFD (an unpaired surrogate included).
std::u16string toUtf16(std::string_view s);
std::string fromUtf16(std::u16string_view s);

} // namespace os
