// The request gate: every request passes its tests in one fixed order, and every answer carries
// the security headers. Commands go to act, GET and HEAD to the file serving (files.cpp).
#include "lobby/gate.h"

#include "lobby/fields.h"
#include "lobby/files.h"
#include "lobby/lobby.h"
#include "os/system.h"
#include "os/text.h"

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <optional>

#ifndef QUARN_XQUARN_VALUE
#error "QUARN_XQUARN_VALUE (the build setting QUARN_XQUARN) is not defined"
#endif

namespace lobby {

namespace {

constexpr std::string_view xQuarn = QUARN_XQUARN_VALUE;
static_assert(xQuarn.size() == 2, "the X-Quarn value has exactly two characters");

constexpr std::string_view csp =
    "default-src 'none'; script-src 'self'; style-src 'self'; media-src 'self'; "
    "font-src 'self'; img-src 'self'; connect-src 'self'; object-src 'none'; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'none'";
constexpr std::string_view forbiddenText = "Forbidden\n";

// The five headers of every answer; each set replaces any earlier value.
void setSecurityHeaders(response& res) {
    res.set("Referrer-Policy", "no-referrer");
    res.set(http::field::x_frame_options, "DENY");
    res.set("X-Content-Type-Options", "nosniff");
    res.set(http::field::cache_control, "no-store");
    res.set("Content-Security-Policy", beastView(csp));
}

// A new answer in the request's HTTP version, with the security headers and the date.
response newAnswer(unsigned version) {
    response res;
    res.version(version == 10 ? 10 : 11); // an HTTP/1.0 client gets 1.0, every other one 1.1
    setSecurityHeaders(res);
    res.set(http::field::date, httpDate(os::unixNow()));
    return res;
}

// A refusal of the gate's own tests: plain text, all five security headers.
response refusal(response res, http::status status) {
    return plainText(std::move(res), status,
                     status == http::status::forbidden ? forbiddenText : notFoundText);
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
        const int hi = os::hexDigit(s[i + 1]), lo = os::hexDigit(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

// The Content-Length fields declare exactly 0: each is a list of decimal zeros.
bool zeroLength(boost::beast::string_view value) {
    std::string_view v = stdView(value);
    bool any = false;
    while (true) {
        const std::size_t comma = v.find(',');
        const std::string_view item = trimSpace(v.substr(0, comma));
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

// The request's path as sent, without the query.
std::string_view rawPath(const request& req) {
    const std::string_view target = stdView(req.target());
    return target.substr(0, target.find('?'));
}

// Whether the path begins with the prefix. The prefix holds the token, so its bytes are
// compared in constant time: how long a refusal takes does not tell how much of a guessed
// token was right.
bool beginsWithPrefix(std::string_view path, std::string_view prefix) {
    return path.size() >= prefix.size() &&
           os::equalsInConstantTime(path.substr(0, prefix.size()), prefix);
}

} // namespace

// gate

gate::gate(std::string address, std::string token, lobby& l)
    : address_(std::move(address)), origin_("http://" + address_), prefix_("/" + token + "/"),
      lobby_(l) {}

gate lobby::handler(std::string address, std::string token) {
    return gate(std::move(address), std::move(token), *this);
}

std::optional<std::string> gate::tokenPath(const request& req) const {
    // Host: the one Host header, byte for byte the listener's address.
    if (single(req, http::field::host) != std::string_view(address_)) return std::nullopt;
    // Prefix, on the decoded path without the query.
    std::optional<std::string> path = percentDecode(rawPath(req));
    if (!path || !beginsWithPrefix(*path, prefix_)) return std::nullopt;
    return path;
}

response gate::malformed(unsigned version) const {
    return plainText(newAnswer(version), http::status::bad_request, "400 Bad Request\n");
}

response gate::answer(const request& req) const {
    response res = newAnswer(req.version());
    const std::string_view method = stdView(req.method_string());
    const bool head = method == "HEAD";
    auto dropBodyForHead = [head](response r) {
        if (head) r.body().clear(); // Content-Length stays as GET would have it
        return r;
    };

    // Host, then the prefix of the decoded path.
    const std::optional<std::string> path = tokenPath(req);
    if (!path) return dropBodyForHead(refusal(std::move(res), http::status::not_found));
    // The rest names one file of the flat set. ".." is refused anywhere in it, not only as a
    // whole name: whatever a later reader takes for a separator (a backslash, on Windows), no
    // parent step can pass, and no name of the set has two dots in a row.
    const std::string_view rest = std::string_view(*path).substr(prefix_.size());
    if (rest.find('/') != std::string_view::npos || rest.find("..") != std::string_view::npos)
        return dropBodyForHead(refusal(std::move(res), http::status::not_found));

    if (method == "GET" || head) {
        // An accepted request shows that the page is still open: it holds off the idle shutdown.
        lobby_.last.store(os::unixNow());
        // Prefix removal: the escaped spelling must begin with the prefix as well. The prefix
        // is hex digits and slashes, which the plain form never escapes, so whenever the
        // decoded path begins with it, this amounts to the raw path beginning with it too.
        if (!beginsWithPrefix(rawPath(req), prefix_))
            return dropBodyForHead(
                fileError(std::move(res), http::status::not_found, notFoundText));
        return dropBodyForHead(serveFile(std::move(res), req, rest));
    }
    if (method != "POST" || single(req, http::field::origin) != std::string_view(origin_) ||
        single(req, "X-Quarn") != xQuarn || !declaresNoBody(req))
        return refusal(std::move(res), http::status::forbidden);

    lobby_.last.store(os::unixNow());
    if (rest == "alive") {
        res.result(http::status::no_content);
        return res;
    }
    const result outcome = lobby_.act(rest);
    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    if (!outcome.Version.empty()) reply["version"] = outcome.Version;
    reply["code"] = outcome.Code;
    res.result(http::status::ok);
    setText(res, "application/json",
            reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
    return res;
}

std::string httpDate(std::int64_t unixSeconds) {
    using namespace std::chrono;
    const sys_seconds t{seconds{unixSeconds}};
    const sys_days day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss hms{t - day};
    static constexpr std::array<const char*, 7> weekdays{"Sun", "Mon", "Tue", "Wed",
                                                         "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                  weekdays[weekday{day}.c_encoding()], static_cast<unsigned>(ymd.day()),
                  months[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    return buf;
}

} // namespace lobby
