// Arbitrary bytes as a request head, through Beast's parser (head only) and the gate: nothing
// may crash, every answer carries the security headers, and its declared length is its body.
// Two answers are also held to what they must be, judged here without the gate's own code: a
// path with a malformed percent escape is refused by the gate (404 with Cache-Control, not
// counted as activity), and a lone suffix range bytes=-N of a served file answers its last N
// bytes, all of them once N reaches the file's length.
#include <utility>

#include "lobby/gate.h"
#include "lobby/lobby.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace {

namespace http = boost::beast::http;

constexpr std::string_view address = "127.0.0.1:40000";
constexpr std::string_view token = "0123456789abcdef0123456789abcdef0123456789abcdef";

// The first call fills in one lobby and every later input shares it, so state kept there carries
// over. Its start only returns an error, so no process is started through it.
lobby::lobby& testLobby() {
    static lobby::lobby l;
    static bool ready = [] {
        l.u.cache = "/nonexistent/quarn-fuzz/Versionen"; // nothing is ever found or stored
        l.dir = "/nonexistent/quarn-fuzz";
        l.pick = [] { return std::string(); };
        l.start = [](const std::string&) { return std::make_error_code(std::errc::not_supported); };
        return true;
    }();
    (void)ready;
    return l;
}

// Aborts so that libFuzzer records the input as a crash; unlike assert, this also works under
// NDEBUG.
void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz_gate: %s\n", what);
        std::abort();
    }
}

// Takes answers to parsed and malformed heads alike. The body's size is left to the caller, which
// knows whether the method was HEAD.
void check(const lobby::response& res) {
    require(res["Referrer-Policy"] == "no-referrer", "Referrer-Policy");
    require(res["X-Frame-Options"] == "DENY", "X-Frame-Options");
    require(res["X-Content-Type-Options"] == "nosniff", "X-Content-Type-Options");
    require(res.count("Content-Security-Policy") == 1 &&
                res["Content-Security-Policy"].starts_with("default-src 'none';"),
            "Content-Security-Policy");
    // Only the file serving's error answers go without Cache-Control.
    const unsigned status = res.result_int();
    require(res["Cache-Control"] == "no-store" || status == 404 || status == 416, "Cache-Control");
    // HTTP forbids Content-Length on a 204; any other status must carry one, even for an empty
    // body.
    if (status == 204)
        require(!res.has_content_length(), "a 204 with a length");
    else
        require(res.has_content_length(), "no Content-Length");

    // The whole answer serializes.
    http::response_serializer<lobby::answerBody> sr(res);
    boost::beast::error_code ec;
    while (!sr.is_done()) {
        // Consuming every buffer in full takes the place of a socket write; without it the
        // serializer would never be done.
        sr.next(ec, [&](boost::beast::error_code&, const auto& buffers) {
            sr.consume(boost::asio::buffer_size(buffers));
        });
        require(!ec, "serializing failed");
    }
}

// Whether the path holds a '%' that two hex digits do not follow.
bool malformedEscape(std::string_view path) {
    auto hex = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    };
    for (std::size_t i = path.find('%'); i != std::string_view::npos; i = path.find('%', i + 1))
        if (i + 2 >= path.size() || !hex(path[i + 1]) || !hex(path[i + 2])) return true;
    return false;
}

// N of a Range header that is exactly "bytes=-N" (N saturating at 2^64 - 1), else none.
std::optional<std::uint64_t> suffixLength(std::string_view range) {
    constexpr std::string_view head = "bytes=-";
    if (!range.starts_with(head) || range.size() == head.size()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : range.substr(head.size())) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        n = n > (std::numeric_limits<std::uint64_t>::max() - d) / 10
                ? std::numeric_limits<std::uint64_t>::max()
                : n * 10 + d;
    }
    return n;
}

// N of the request's suffix range: its one Range header is bytes=-N, and no If-Range voids it.
std::optional<std::uint64_t> askedSuffix(const http::request<http::empty_body>& req) {
    auto [first, last] = req.equal_range(http::field::range);
    if (first == last || std::next(first) != last || req.count(http::field::if_range) != 0)
        return std::nullopt;
    return suffixLength(std::string_view(first->value().data(), first->value().size()));
}

void checkSuffix(const lobby::response& res, std::uint64_t n, bool head) {
    const unsigned status = res.result_int();
    if (status != 200 && status != 206) return; // not a served file (404, 301, 416 for N = 0)
    require(n > 0 && status == 206, "a suffix range answered without a range");
    const std::string range(res[http::field::content_range]);
    unsigned long long first = 0, lastByte = 0, len = 0;
    require(std::sscanf(range.c_str(), "bytes %llu-%llu/%llu", &first, &lastByte, &len) == 3,
            "a suffix range without its Content-Range");
    require(lastByte + 1 == len && lastByte - first + 1 == std::min<std::uint64_t>(n, len),
            "a suffix range that is not the file's last bytes");
    require(head || res.body().size() == lastByte - first + 1, "a suffix range of other bytes");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const lobby::gate g = testLobby().handler(std::string(address), std::string(token));

    http::request_parser<http::empty_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.eager(false);
    boost::beast::error_code ec;
    std::size_t used = 0;
    while (!parser.is_header_done() && used < size) {
        const std::size_t n = parser.put(boost::asio::buffer(data + used, size - used), ec);
        if (ec == http::error::need_more) {
            ec = {};
            if (n == 0) break;
        } else if (ec) {
            break;
        }
        used += n;
    }
    if (ec) {
        check(g.malformed(11));
        return 0;
    }
    if (!parser.is_header_done()) return 0;

    const auto& req = parser.get();
    testLobby().last.store(0);
    const lobby::response res = g.answer(req);
    check(res);
    const bool head = req.method_string() == "HEAD";
    const std::string_view target(req.target().data(), req.target().size());
    if (malformedEscape(target.substr(0, target.find('?'))))
        require(res.result_int() == 404 && res["Cache-Control"] == "no-store" &&
                    testLobby().last.load() == 0,
                "a path with a malformed escape passed the gate");
    const bool get = req.method_string() == "GET" || head;
    if (const auto n = askedSuffix(req); n && get) checkSuffix(res, *n, head);
    const std::string length(res[http::field::content_length]);
    const std::uint64_t declared = std::strtoull(length.c_str(), nullptr, 10);
    require(head ? res.body().size() == 0 : res.body().size() == declared,
            "the body differs from its Content-Length");
    return 0;
}
