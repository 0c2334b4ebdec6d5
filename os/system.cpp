// The portable parts of the process facilities: the wall clock and the UTF-8 <-> UTF-16
// conversion that every Windows call goes through.
#include "os/system.h"

#include <optional>

#include <chrono>

namespace os {

namespace {

constexpr char32_t replacement = 0xFFFD;

void put16(std::u16string& out, char32_t c) {
    if (c < 0x10000) {
        out.push_back(static_cast<char16_t>(c));
    } else {
        c -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    }
}

void put8(std::string& out, char32_t c) {
    auto byte = [&](char32_t v) {
        out.push_back(static_cast<char>(static_cast<unsigned char>(v)));
    };
    if (c < 0x80) {
        byte(c);
    } else if (c < 0x800) {
        byte(0xC0 | (c >> 6));
        byte(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        byte(0xE0 | (c >> 12));
        byte(0x80 | ((c >> 6) & 0x3F));
        byte(0x80 | (c & 0x3F));
    } else {
        byte(0xF0 | (c >> 18));
        byte(0x80 | ((c >> 12) & 0x3F));
        byte(0x80 | ((c >> 6) & 0x3F));
        byte(0x80 | (c & 0x3F));
    }
}

} // namespace

std::int64_t unixNow() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// Strict UTF-8: no overlong forms, no encoded surrogates, nothing above U+10FFFF. A broken
// piece is skipped up to the byte that broke it (at least one byte).
std::optional<char32_t> decodeUtf8(std::string_view s, std::size_t& i) {
    const auto lead = static_cast<unsigned char>(s[i]);
    if (lead < 0x80) {
        i++;
        return lead;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF; // the allowed range of the second byte
    char32_t c;
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2;
        c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
        c = lead & 0x0F;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4;
        c = lead & 0x07;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        i++;
        return std::nullopt;
    }
    std::size_t k = 1; // the bytes of the sequence taken so far
    for (; k < len && i + k < s.size(); k++) {
        const auto v = static_cast<unsigned char>(s[i + k]);
        const unsigned char least = k == 1 ? lo : 0x80, most = k == 1 ? hi : 0xBF;
        if (v < least || v > most) break;
        c = (c << 6) | (v & 0x3F);
    }
    i += k;
    if (k < len) return std::nullopt;
    return c;
}

// Each maximal broken piece becomes one U+FFFD, and decoding picks up again at the byte that
// broke it.
std::u16string toUtf16(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size())
        put16(out, decodeUtf8(s, i).value_or(replacement));
    return out;
}

std::string fromUtf16(std::u16string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); i++) {
        char32_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
            s[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            i++;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = replacement;
        }
        put8(out, c);
    }
    return out;
}

} // namespace os
