// The file serving's suffix ranges (bytes=-N) against an embedded file, N from inside the file
// to past any length a file can have: the last N bytes, and the whole file as one range once N
// reaches the length. Called directly, without a server (the other range forms are asked over
// sockets in gate_test.cpp and through curl in gate_ranges_posix_test.cpp).
#include "lobby/files.h"

#include "lobby/media.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

std::string bodyOf(const lobby::response& res) {
    std::string out;
    for (std::size_t i = 0; i < res.body().pieces(); ++i) {
        const auto piece = res.body().piece(i);
        out.append(static_cast<const char*>(piece.data()), piece.size());
    }
    return out;
}

std::string header(const lobby::response& res, lobby::http::field f) {
    auto it = res.find(f);
    return it == res.end() ? std::string("(none)") : std::string(it->value());
}

TEST(suffixRanges, clampedToTheFile) {
    const lobby::mediaFile* f = lobby::findMedia("lobby.js");
    ASSERT_TRUE(f);
    const std::uint64_t n = f->data.size();
    ASSERT_GT(n, 10u);
    const std::string len = std::to_string(n);
    const std::string whole = "bytes 0-" + std::to_string(n - 1) + "/" + len;

    struct suffixCase {
        std::string range;
        unsigned status;
        std::string contentRange; // "(none)": an answer of the whole file without one
        std::uint64_t first;      // the body: the file's bytes from here to its end
    };
    const suffixCase cases[] = {
        {.range = "bytes=-7",
         .status = 206,
         .contentRange = "bytes " + std::to_string(n - 7) + "-" + std::to_string(n - 1) + "/" + len,
         .first = n - 7},
        {.range = "bytes=-" + std::to_string(n - 1),
         .status = 206,
         .contentRange = "bytes 1-" + std::to_string(n - 1) + "/" + len,
         .first = 1},
        {.range = "bytes=-" + len, .status = 206, .contentRange = whole, .first = 0},
        // Longer than the file: the whole file, still as a range.
        {.range = "bytes=-" + std::to_string(n + 1),
         .status = 206,
         .contentRange = whole,
         .first = 0},
        {.range = "bytes=-" + std::to_string(2 * n),
         .status = 206,
         .contentRange = whole,
         .first = 0},
        {.range = "bytes=-9223372036854775808", .status = 206, .contentRange = whole, .first = 0},
        {.range = "bytes=-18446744073709551615", .status = 206, .contentRange = whole, .first = 0},
        {.range = "bytes=-18446744073709551616", .status = 206, .contentRange = whole, .first = 0},
        {.range = "bytes=-" + std::string(30, '9'),
         .status = 206,
         .contentRange = whole,
         .first = 0},
        // Beside another range the clamped suffix overlaps it: the whole file without parts.
        // (Unclamped, 2^64 - 1 bytes and the one of 0-0 add up to 0 modulo 2^64, and the sum
        // of the parts would no longer stop them.)
        {.range = "bytes=0-0,-18446744073709551615",
         .status = 200,
         .contentRange = "(none)",
         .first = 0},
        {.range = "bytes=-" + std::to_string(n + 1) + ",0-4",
         .status = 200,
         .contentRange = "(none)",
         .first = 0},
    };
    for (const suffixCase& c : cases) {
        SCOPED_TRACE(c.range);
        lobby::request req;
        req.set(lobby::http::field::range, c.range);
        const lobby::response res = lobby::serveFile(lobby::response(), req, "lobby.js");
        EXPECT_EQ(res.result_int(), c.status);
        EXPECT_EQ(header(res, lobby::http::field::content_range), c.contentRange);
        EXPECT_EQ(header(res, lobby::http::field::content_type), "text/javascript; charset=utf-8");
        EXPECT_EQ(header(res, lobby::http::field::content_length), std::to_string(n - c.first));
        EXPECT_TRUE(bodyOf(res) == f->data.substr(c.first)) << "the body is not its bytes";
    }
}

} // namespace
