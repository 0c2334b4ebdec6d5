// Arbitrary bytes as a request head, through Beast's parser (head only) and the gate: nothing
// may crash, every answer carries the security headers, and its declared length is its body.
#include <utility>

#include "lobby/gate.h"
#include "lobby/lobby.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const lobby::gate g = testLobby().handler(std::string(address), std::string(token));

    http::request_parser<http::empty_body> parser;
    // Beast's default limit would refuse a head that declares a large body before the gate saw it.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.eager(false);
    boost::beast::error_code ec;
    std::size_t used = 0;
    while (!parser.is_header_done() && used < size) {
        const std::size_t n = parser.put(boost::asio::buffer(data + used, size - used), ec);
        // Running short of input is no parse error: ec is cleared so that a cut-off head is not
        // taken for a malformed one below. With all remaining bytes already offered, no progress
        // ends the loop.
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

    const lobby::response res = g.answer(parser.get());
    check(res);
    const bool head = parser.get().method_string() == "HEAD";
    const std::string length(res[http::field::content_length]);
    // A HEAD answer declares a length but holds no body. A 204 has no length header, which reads
    // as 0 here, so its body must be empty.
    const std::uint64_t declared = std::strtoull(length.c_str(), nullptr, 10);
    require(head ? res.body().size() == 0 : res.body().size() == declared,
            "the body differs from its Content-Length");
    return 0;
}
