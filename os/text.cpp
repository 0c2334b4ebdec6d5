// Hex digits and ASCII case, without regard to any locale.
#include "os/text.h"

namespace os {

// Turns bytes into hex and back, and trims, lowers and compares text byte by byte. Encoding puts
// the high nibble first, so 0x3F becomes "3f", and hexDecode reverses that through hexDigit. The
// case functions rest on the single-character lowerAscii, which leaves the bytes of multi-byte
// UTF-8 characters untouched.
void appendHex(std::string& out, std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    out.reserve(out.size() + 2 * bytes.size());
    for (const std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
}

std::string hex(std::span<const std::uint8_t> bytes) {
    std::string s;
    appendHex(s, bytes);
    return s;
}

int hexDigit(char c, hexLetters letters) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (letters == hexLetters::either && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool hexDecode(std::string_view text, std::span<std::uint8_t> out, hexLetters letters) {
    // Keeps both reads of text below in range; an odd length never matches, and empty text fits an
    // empty out.
    if (text.size() != 2 * out.size()) return false;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = hexDigit(text[2 * i], letters), lo = hexDigit(text[2 * i + 1], letters);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return true;
}

std::string_view trim(std::string_view s, std::string_view chars) {
    const std::size_t first = s.find_first_not_of(chars);
    if (first == std::string_view::npos) return {};
    // Since first was found, the last match exists too and is not before it: trimming spaces from
    // " ab " finds 1 and 2, so the length is 2.
    return s.substr(first, s.find_last_not_of(chars) - first + 1);
}

char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = lowerAscii(c);
    return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return true;
}

bool equalsInConstantTime(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Volatile, so that the compiler cannot end the loop once a difference is known.
    volatile unsigned char differ = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        differ = differ | static_cast<unsigned char>(a[i] ^ b[i]);
    return differ == 0;
}

} // namespace os
