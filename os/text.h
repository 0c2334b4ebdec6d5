// Small text helpers: hex digits and ASCII case, the same everywhere (no locale).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace os {

// Appends two lowercase hex digits per byte.
void appendHex(std::string& out, std::span<const std::uint8_t> bytes);
// The bytes as lowercase hex, two digits a byte.
std::string hex(std::span<const std::uint8_t> bytes);

// Which letters a hex text may use.
enum class hexLetters { either, lowerOnly };

// The value of one hex digit, or -1 when c is none (or an upper-case letter where only
// lower-case ones are allowed).
int hexDigit(char c, hexLetters letters = hexLetters::either);

// Decodes exactly 2 * out.size() hex digits into out; false when text has another length or
// a character that is not a digit. On false, out may hold part of the bytes: a caller that
// decodes a secret wipes out itself.
bool hexDecode(std::string_view text, std::span<std::uint8_t> out,
               hexLetters letters = hexLetters::either);

// s without any of the characters in chars at its start and its end.
std::string_view trim(std::string_view s, std::string_view chars);

// ASCII lower case: A to Z become a to z, every other byte stays as it is.
char lowerAscii(char c);
std::string lowerAscii(std::string_view s);
// Equal but for the case of ASCII letters.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// Equal byte for byte, for texts that hold a secret: every byte is compared, wherever the
// first difference lies, so the time taken tells nothing of how much of a guess was right.
// Texts of different lengths are unequal at once (the length of a secret is no secret).
bool equalsInConstantTime(std::string_view a, std::string_view b);

} // namespace os
