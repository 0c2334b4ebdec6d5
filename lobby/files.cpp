// The file serving behind the gate. A Range header is honoured without validators: an If-Range
// never matches, and ranges that overlap or add up to more than the file get the whole file.
#include "lobby/files.h"

#include "lobby/fields.h"
#include "lobby/media.h"
#include "os/text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace lobby {

namespace {

struct byteRange {
    std::uint64_t first, last; // inclusive
};
// How a Range header is answered: the whole file, its ranges as parts, or 416.
enum class rangeAnswer { whole, parts, unsatisfiable };

// 1*DIGIT; a value beyond 64 bits saturates (it lies past any file anyway).
std::optional<std::uint64_t> digits(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        v = v > (top - d) / 10 ? top : v * 10 + d;
    }
    return v;
}

// A Range header against a file of len bytes. An unknown unit is ignored (the whole file);
// a malformed set, or one of which no range lies inside the file, cannot be met; ranges that
// overlap, or together ask for more than the file, are answered with the whole file.
rangeAnswer parseRanges(std::string_view header, std::uint64_t len, std::vector<byteRange>& out) {
    const std::size_t eq = header.find('=');
    if (eq == std::string_view::npos) return rangeAnswer::whole;
    const std::string_view unit = trimSpace(header.substr(0, eq));
    if (!os::equalsIgnoringCase(unit, "bytes")) return rangeAnswer::whole;
    std::string_view set = header.substr(eq + 1);
    bool sawRange = false;
    std::uint64_t sum = 0;
    while (true) {
        const std::size_t comma = set.find(',');
        const std::string_view item = trimSpace(set.substr(0, comma));
        if (!item.empty()) {
            sawRange = true;
            const std::size_t dash = item.find('-');
            if (dash == std::string_view::npos) return rangeAnswer::unsatisfiable;
            if (dash == 0) {
                const auto n = digits(item.substr(1));
                if (!n) return rangeAnswer::unsatisfiable;
                if (*n > 0 && len > 0) out.push_back({len - std::min(*n, len), len - 1});
            } else {
                const auto first = digits(item.substr(0, dash));
                const std::string_view tail = item.substr(dash + 1);
                const auto last = tail.empty() ? std::optional<std::uint64_t>{len} : digits(tail);
                if (!first || !last || (!tail.empty() && *last < *first))
                    return rangeAnswer::unsatisfiable;
                if (*first < len) out.push_back({*first, std::min(*last, len - 1)});
            }
        }
        if (comma == std::string_view::npos) break;
        set.remove_prefix(comma + 1);
    }
    if (!sawRange || out.empty()) return rangeAnswer::unsatisfiable;
    for (const byteRange& r : out) {
        sum += r.last - r.first + 1;
        if (sum > len) {
            out.clear();
            return rangeAnswer::whole;
        }
    }
    // Ranges that overlap ask for some bytes twice: the whole file instead, so that no answer
    // is larger than the file and the framing of distinct ranges. A client that asks so is
    // probably an attack (many overlapping ranges make a large answer of a small request), or
    // a broken client.
    std::vector<byteRange> sorted = out;
    std::sort(sorted.begin(), sorted.end(),
              [](const byteRange& a, const byteRange& b) { return a.first < b.first; });
    for (std::size_t i = 1; i < sorted.size(); ++i)
        if (sorted[i].first <= sorted[i - 1].last) {
            out.clear();
            return rangeAnswer::whole;
        }
    return rangeAnswer::parts;
}

std::string contentRange(const byteRange& r, std::uint64_t len) {
    return "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" +
           std::to_string(len);
}

// A multipart boundary that the file's bytes do not hold.
std::string boundaryFor(std::string_view data) {
    std::string b = "QUARN-5d1e6a0c93b7f248";
    for (unsigned i = 0; data.find(b) != std::string_view::npos; ++i)
        b.push_back("0123456789abcdef"[i % 16]);
    return b;
}

// The bytes of one range of the file.
std::string_view rangeBytes(std::string_view data, const byteRange& r) {
    return data.substr(static_cast<std::size_t>(r.first),
                       static_cast<std::size_t>(r.last - r.first + 1));
}

} // namespace

std::string_view contentType(std::string_view name) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> types{{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".webp", "image/webp"},
        {".woff", "font/woff"},
        {".mp3", "audio/mpeg"},
        {".txt", "text/plain; charset=utf-8"},
    }};
    const std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        const std::string ext = os::lowerAscii(name.substr(dot));
        for (const auto& [e, type] : types)
            if (e == ext) return type;
    }
    return "application/octet-stream";
}

response fileError(response res, http::status status, std::string_view text) {
    res.erase(http::field::cache_control);
    return plainText(std::move(res), status, text);
}

response serveFile(response res, const request& req, std::string_view name) {
    if (name == "index.html") {
        // Relative, so that the browser resolves it against the folder of the request, the
        // token folder ("/" would leave the token behind, and the gate has nothing there).
        res.result(http::status::moved_permanently);
        res.set(http::field::location, "./");
        res.content_length(0);
        return res;
    }
    const mediaFile* f = findMedia(name.empty() ? std::string_view("index.html") : name);
    if (!f) return fileError(std::move(res), http::status::not_found, notFoundText);

    const std::string_view type = contentType(f->name);
    const std::uint64_t len = f->data.size();
    res.set(http::field::accept_ranges, "bytes");

    std::vector<byteRange> parts;
    rangeAnswer answerWith = rangeAnswer::whole;
    // Without validators an If-Range can never match, so it always asks for the whole file.
    const auto range = single(req, http::field::range);
    if (range && req.find(http::field::if_range) == req.end())
        answerWith = parseRanges(*range, len, parts);

    if (answerWith == rangeAnswer::unsatisfiable) {
        res = fileError(std::move(res), http::status::range_not_satisfiable,
                        "416 requested range not satisfiable\n");
        res.set(http::field::content_range, "bytes */" + std::to_string(len));
        return res;
    }
    if (answerWith == rangeAnswer::whole) {
        res.result(http::status::ok);
        res.set(http::field::content_type, beastView(type));
        res.body().refer(f->data);
    } else if (parts.size() == 1) {
        res.result(http::status::partial_content);
        res.set(http::field::content_type, beastView(type));
        res.set(http::field::content_range, contentRange(parts[0], len));
        res.body().refer(rangeBytes(f->data, parts[0]));
    } else {
        const std::string boundary = boundaryFor(f->data);
        res.result(http::status::partial_content);
        res.set(http::field::content_type, "multipart/byteranges; boundary=" + boundary);
        for (std::size_t i = 0; i < parts.size(); ++i) {
            res.body().own((i ? "\r\n--" : "--") + boundary +
                           "\r\nContent-Type: " + std::string(type) +
                           "\r\nContent-Range: " + contentRange(parts[i], len) + "\r\n\r\n");
            res.body().refer(rangeBytes(f->data, parts[i]));
        }
        res.body().own("\r\n--" + boundary + "--\r\n");
    }
    res.content_length(res.body().size());
    return res;
}

} // namespace lobby
