// The request gate: every request passes its tests in one fixed order, and every answer carries
// the security headers. Commands go to act, GET and HEAD to the embedded files.
#include "lobby/gate.h"

#include "lobby/lobby.h"
#include "lobby/media.h"
#include "os/system.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <limits>
#include <optional>

#ifndef QUARN_XQUARN_VALUE
#error "QUARN_XQUARN_VALUE (the build setting QUARN_XQUARN) is not defined"
#endif

namespace lobby {

namespace {

using bview = boost::beast::string_view;

constexpr std::string_view xQuarn = QUARN_XQUARN_VALUE;
static_assert(xQuarn.size() == 2, "the X-Quarn value has exactly two characters");

constexpr std::string_view csp =
    "default-src 'none'; script-src 'self'; style-src 'self'; media-src 'self'; "
    "font-src 'self'; img-src 'self'; connect-src 'self'; object-src 'none'; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'none'";
constexpr std::string_view notFoundText = "404 page not found\n";
constexpr std::string_view forbiddenText = "Forbidden\n";
constexpr std::string_view plainType = "text/plain; charset=utf-8";

bview bv(std::string_view s) {
    return {s.data(), s.size()};
}
std::string_view sv(bview s) {
    return {s.data(), s.size()};
}

// The five headers of every answer; each set replaces any earlier value.
void secure(response& res) {
    res.set("Referrer-Policy", "no-referrer");
    res.set(http::field::x_frame_options, "DENY");
    res.set("X-Content-Type-Options", "nosniff");
    res.set(http::field::cache_control, "no-store");
    res.set("Content-Security-Policy", bv(csp));
}

response begin(unsigned version) {
    response res;
    res.version(version == 10 ? 10 : 11);
    secure(res);
    res.set(http::field::date, httpDate(os::unixNow()));
    return res;
}

void setBody(response& res, std::string_view type, std::string_view text) {
    res.set(http::field::content_type, bv(type));
    res.body().own(text);
    res.content_length(res.body().size());
}

response plain(response res, http::status status, std::string_view text) {
    res.result(status);
    res.set("X-Content-Type-Options", "nosniff");
    setBody(res, plainType, text);
    return res;
}

// A refusal of the gate's own tests: plain text, all five security headers.
response refuse(response res, http::status status) {
    return plain(std::move(res), status,
                 status == http::status::forbidden ? forbiddenText : notFoundText);
}

// An error answer of the file serving: the same, but without Cache-Control.
response fileError(response res, http::status status, std::string_view text) {
    res.erase(http::field::cache_control);
    return plain(std::move(res), status, text);
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Resolves percent escapes; a malformed escape makes the whole path unusable.
std::optional<std::string> percentDecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out.push_back(s[i]);
            continue;
        }
        if (i + 2 >= s.size()) return std::nullopt;
        const int hi = hexDigit(s[i + 1]), lo = hexDigit(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

// Optional white space around list items.
bool ows(char c) {
    return c == ' ' || c == '\t';
}
std::string_view trim(std::string_view s) {
    while (!s.empty() && ows(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && ows(s.back()))
        s.remove_suffix(1);
    return s;
}

// The Content-Length fields declare exactly 0: each is a list of decimal zeros.
bool zeroLength(bview value) {
    std::string_view v = sv(value);
    bool any = false;
    while (true) {
        const std::size_t comma = v.find(',');
        const std::string_view item = trim(v.substr(0, comma));
        if (item.empty() || item.find_first_not_of('0') != std::string_view::npos) return false;
        any = true;
        if (comma == std::string_view::npos) break;
        v.remove_prefix(comma + 1);
    }
    return any;
}

// The request declares a body length of exactly 0: no Transfer-Encoding at all, and every
// Content-Length (if any) is 0.
bool declaresNoBody(const request& req) {
    if (req.find(http::field::transfer_encoding) != req.end()) return false;
    auto [first, last] = req.equal_range(http::field::content_length);
    for (auto it = first; it != last; ++it)
        if (!zeroLength(it->value())) return false;
    return true;
}

// The one value of a header, or null when it is missing or sent more than once.
std::optional<std::string_view> single(const request& req, http::field f) {
    auto [first, last] = req.equal_range(f);
    if (first == last || std::next(first) != last) return std::nullopt;
    return sv(first->value());
}
std::optional<std::string_view> single(const request& req, std::string_view name) {
    auto [first, last] = req.equal_range(bv(name));
    if (first == last || std::next(first) != last) return std::nullopt;
    return sv(first->value());
}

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
        std::string ext(name.substr(dot));
        std::transform(ext.begin(), ext.end(), ext.begin(), [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        });
        for (const auto& [e, type] : types)
            if (e == ext) return type;
    }
    return "application/octet-stream";
}

// Byte ranges.
struct byteRange {
    std::uint64_t first, last; // inclusive
};
enum class rangeAsk { whole, parts, unsatisfiable };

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
rangeAsk ranges(std::string_view header, std::uint64_t len, std::vector<byteRange>& out) {
    const std::size_t eq = header.find('=');
    if (eq == std::string_view::npos) return rangeAsk::whole;
    const std::string_view unit = trim(header.substr(0, eq));
    if (unit.size() != 5 || !boost::beast::iequals(bv(unit), "bytes")) return rangeAsk::whole;
    std::string_view set = header.substr(eq + 1);
    bool any = false;
    std::uint64_t sum = 0;
    while (true) {
        const std::size_t comma = set.find(',');
        const std::string_view one = trim(set.substr(0, comma));
        if (!one.empty()) {
            any = true;
            const std::size_t dash = one.find('-');
            if (dash == std::string_view::npos) return rangeAsk::unsatisfiable;
            if (dash == 0) {
                const auto n = digits(one.substr(1));
                if (!n) return rangeAsk::unsatisfiable;
                if (*n > 0 && len > 0) out.push_back({len - std::min(*n, len), len - 1});
            } else {
                const auto first = digits(one.substr(0, dash));
                const std::string_view tail = one.substr(dash + 1);
                const auto last = tail.empty() ? std::optional<std::uint64_t>{len} : digits(tail);
                if (!first || !last || (!tail.empty() && *last < *first))
                    return rangeAsk::unsatisfiable;
                if (*first < len) out.push_back({*first, std::min(*last, len - 1)});
            }
        }
        if (comma == std::string_view::npos) break;
        set.remove_prefix(comma + 1);
    }
    if (!any || out.empty()) return rangeAsk::unsatisfiable;
    for (const byteRange& r : out) {
        sum += r.last - r.first + 1;
        if (sum > len) {
            out.clear();
            return rangeAsk::whole;
        }
    }
    // Ranges that overlap ask for some bytes twice: the whole file instead, so that no answer
    // is larger than the file and the framing of distinct ranges.
    std::vector<byteRange> sorted = out;
    std::sort(sorted.begin(), sorted.end(),
              [](const byteRange& a, const byteRange& b) { return a.first < b.first; });
    for (std::size_t i = 1; i < sorted.size(); ++i)
        if (sorted[i].first <= sorted[i - 1].last) {
            out.clear();
            return rangeAsk::whole;
        }
    return rangeAsk::parts;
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

std::string_view sub(std::string_view data, const byteRange& r) {
    return data.substr(static_cast<std::size_t>(r.first),
                       static_cast<std::size_t>(r.last - r.first + 1));
}

} // namespace

// answerBody

void answerBody::value_type::own(std::string_view bytes) {
    if (bytes.empty()) return;
    pieces_.push_back({nullptr, text_.size(), bytes.size()});
    text_.append(bytes);
    size_ += bytes.size();
}

void answerBody::value_type::refer(std::string_view bytes) {
    if (bytes.empty()) return;
    pieces_.push_back({bytes.data(), 0, bytes.size()});
    size_ += bytes.size();
}

void answerBody::value_type::clear() {
    text_.clear();
    pieces_.clear();
    size_ = 0;
}

boost::asio::const_buffer answerBody::value_type::piece(std::size_t i) const {
    const slice& s = pieces_[i];
    return {s.ref ? s.ref : text_.data() + s.offset, s.size};
}

// gate

gate::gate(std::string address, std::string token, lobby& l)
    : address_(std::move(address)), origin_("http://" + address_), prefix_("/" + token + "/"),
      lobby_(l) {}

gate lobby::handler(std::string address, std::string token) {
    return gate(std::move(address), std::move(token), *this);
}

response gate::malformed(unsigned version) const {
    return plain(begin(version), http::status::bad_request, "400 Bad Request\n");
}

response gate::answer(const request& req) const {
    response res = begin(req.version());
    const std::string_view method = sv(req.method_string());
    const bool head = method == "HEAD";
    auto done = [head](response r) {
        if (head) r.body().clear(); // Content-Length stays as GET would have it
        return r;
    };

    // Host: the one Host header, byte for byte the listener's address.
    if (single(req, http::field::host) != std::string_view(address_))
        return done(refuse(std::move(res), http::status::not_found));

    // Prefix and rest, on the decoded path without the query.
    const std::string_view target = sv(req.target());
    const std::string_view rawPath = target.substr(0, target.find('?'));
    const std::optional<std::string> path = percentDecode(rawPath);
    if (!path || !path->starts_with(prefix_))
        return done(refuse(std::move(res), http::status::not_found));
    const std::string_view rest = std::string_view(*path).substr(prefix_.size());
    if (rest.find('/') != std::string_view::npos || rest.find("..") != std::string_view::npos)
        return done(refuse(std::move(res), http::status::not_found));

    if (method == "GET" || head) {
        lobby_.last.store(os::unixNow());
        return done(fileServing(std::move(res), req, rawPath, rest));
    }
    if (method != "POST" || single(req, http::field::origin) != std::string_view(origin_) ||
        single(req, "X-Quarn") != xQuarn || !declaresNoBody(req))
        return refuse(std::move(res), http::status::forbidden);

    lobby_.last.store(os::unixNow());
    if (rest == "alive") {
        res.result(http::status::no_content);
        return res;
    }
    const result r = lobby_.act(rest);
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    if (!r.Version.empty()) j["version"] = r.Version;
    j["code"] = r.Code;
    res.result(http::status::ok);
    setBody(res, "application/json",
            j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
    return res;
}

response gate::fileServing(response res, const request& req, std::string_view rawPath,
                           std::string_view rest) const {
    // Prefix removal: the escaped spelling must begin with the prefix as well. The prefix is
    // hex digits and slashes, which the plain form never escapes, so whenever the decoded path
    // begins with it, this amounts to the raw path beginning with it too.
    if (!rawPath.starts_with(prefix_))
        return fileError(std::move(res), http::status::not_found, notFoundText);

    if (rest == "index.html") {
        res.result(http::status::moved_permanently);
        res.set(http::field::location, "./");
        res.content_length(0);
        return res;
    }
    const mediaFile* f = findMedia(rest.empty() ? std::string_view("index.html") : rest);
    if (!f) return fileError(std::move(res), http::status::not_found, notFoundText);

    const std::string_view type = contentType(f->name);
    const std::uint64_t len = f->data.size();
    res.set(http::field::accept_ranges, "bytes");

    std::vector<byteRange> parts;
    rangeAsk ask = rangeAsk::whole;
    // Without validators an If-Range can never match, so it always asks for the whole file.
    const auto range = single(req, http::field::range);
    if (range && req.find(http::field::if_range) == req.end()) ask = ranges(*range, len, parts);

    if (ask == rangeAsk::unsatisfiable) {
        res = fileError(std::move(res), http::status::range_not_satisfiable,
                        "416 requested range not satisfiable\n");
        res.set(http::field::content_range, "bytes */" + std::to_string(len));
        return res;
    }
    if (ask == rangeAsk::whole) {
        res.result(http::status::ok);
        res.set(http::field::content_type, bv(type));
        res.body().refer(f->data);
    } else if (parts.size() == 1) {
        res.result(http::status::partial_content);
        res.set(http::field::content_type, bv(type));
        res.set(http::field::content_range, contentRange(parts[0], len));
        res.body().refer(sub(f->data, parts[0]));
    } else {
        const std::string boundary = boundaryFor(f->data);
        res.result(http::status::partial_content);
        res.set(http::field::content_type, "multipart/byteranges; boundary=" + boundary);
        for (std::size_t i = 0; i < parts.size(); ++i) {
            res.body().own((i ? "\r\n--" : "--") + boundary +
                           "\r\nContent-Type: " + std::string(type) +
                           "\r\nContent-Range: " + contentRange(parts[i], len) + "\r\n\r\n");
            res.body().refer(sub(f->data, parts[i]));
        }
        res.body().own("\r\n--" + boundary + "--\r\n");
    }
    res.content_length(res.body().size());
    return res;
}

std::string httpDate(std::int64_t unixSeconds) {
    using namespace std::chrono;
    const sys_seconds t{seconds{unixSeconds}};
    const sys_days day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss hms{t - day};
    static constexpr std::array<const char*, 7> names{"Sun", "Mon", "Tue", "Wed",
                                                      "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                  names[weekday{day}.c_encoding()], static_cast<unsigned>(ymd.day()),
                  months[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    return buf;
}

} // namespace lobby
