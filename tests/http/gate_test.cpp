// The request gate over real loopback sockets, one table of exact requests: every refusal, every
// edge of the path, host, method, origin, header and body-length tests, and whether each request
// counted as activity.
#include "tests/http/http_client.h"

#include "lobby/media.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace httptest;

// Request texts, see httptest::fill for the marks.
#define HOST "Host: {A}\r\n"
// The three headers a command needs to be accepted. The blank line that ends the head is left to
// the row, which can so append further headers, such as a Content-Length, before it.
#define CMD "Host: {A}\r\nOrigin: http://{A}\r\nX-Quarn: {X}\r\n"

// 19 bytes with the newline, which is the "19" that rows expect as Content-Length, also for a HEAD
// whose body is empty.
constexpr const char* notFound = "404 page not found\n";
constexpr const char* forbidden = "Forbidden\n";
constexpr const char* plain = "text/plain; charset=utf-8";
constexpr const char* json = "application/json";
// The version is that of the game file which the table's test writes before each request, so the
// two must be changed together.
constexpr const char* ready = "{\"version\":\"5.8.1\",\"code\":\"ready\"}\n";

// One request and what must come back. The order of the fields is that of the initialisers in the
// table; those with defaults stand last, so that a row needs to name them only when it departs
// from them.
struct row {
    const char* name;
    const char* request;
    unsigned status;
    // An empty string is a check too: it demands an empty body, where null skips the comparison.
    const char* body;   // exact; "=name" for the embedded file; null: not checked
    const char* type;   // Content-Type; "(none)" for none; null: not checked
    // Tells apart two kinds of 404 with the same body: one refused by the gate carries the header
    // and leaves `last` alone, one for a name that is merely not in the set lacks the header and
    // counts as activity.
    bool cache;         // carries Cache-Control
    // The test zeroes `last` before sending, so any other value afterwards counts as set. The rows
    // answered with 400 or 403 expect it untouched.
    bool moves;         // sets `last`
    // When false, the test sends a second request on the same connection, so both values are
    // checked.
    bool closes;        // the server closes the connection after the answer
    // Kept apart from body because a HEAD answer announces the length of GET's body while its own
    // is empty.
    const char* length; // Content-Length as for body (or "(none)"); null: not checked
    const char* location = nullptr;
    // Passed on to the client's read, since the answer to a HEAD has no body despite the length it
    // announces.
    bool head = false;
    bool locked = false; // another holder has the command lock meanwhile
};

// clang-format off
const row rows[] = {
    // The page and its files.
    {"prefix alone serves the page", "GET {P} HTTP/1.1\r\n" HOST "\r\n",
     200, "=index.html", "text/html; charset=utf-8", true, true, false, "=index.html"},
    {"HEAD of the prefix: GET's headers, no body", "HEAD {P} HTTP/1.1\r\n" HOST "\r\n",
     200, "", "text/html; charset=utf-8", true, true, false, "=index.html", nullptr, true},
    {"query on the prefix is ignored", "GET {P}?x=1 HTTP/1.1\r\n" HOST "\r\n",
     200, "=index.html", "text/html; charset=utf-8", true, true, false, nullptr},
    {"index.html redirects to the folder", "GET {P}index.html HTTP/1.1\r\n" HOST "\r\n",
     301, "", nullptr, true, true, false, "0", "./"},
    {"escaped index.html redirects too", "GET {P}%69ndex.html HTTP/1.1\r\n" HOST "\r\n",
     301, "", nullptr, true, true, false, "0", "./"},
    {"script with its type", "GET {P}lobby.js HTTP/1.1\r\n" HOST "\r\n",
     200, "=lobby.js", "text/javascript; charset=utf-8", true, true, false, "=lobby.js"},
    {"escaped name inside the folder", "GET {P}%6cobby.js HTTP/1.1\r\n" HOST "\r\n",
     200, "=lobby.js", "text/javascript; charset=utf-8", true, true, false, "=lobby.js"},
    {"HEAD of a file not in the set", "HEAD {P}nothing.js HTTP/1.1\r\n" HOST "\r\n",
     404, "", plain, false, true, false, "19", nullptr, true},
    {"command name as a file: 404, still activity", "GET {P}check HTTP/1.1\r\n" HOST "\r\n",
     404, notFound, plain, false, true, false, "19"},
    {"escaped token: the raw path lacks the prefix", "GET /%30123456789abcdef0123456789abcdef0123456789abcdef/ HTTP/1.1\r\n" HOST "\r\n",
     404, notFound, plain, false, true, false, nullptr},
    {"GET with a body is answered, then closed", "GET {P} HTTP/1.1\r\n" HOST "Content-Length: 3\r\n\r\nabc",
     200, "=index.html", nullptr, true, true, true, nullptr},

    // Host test. A refusal of the host or prefix test is the last answer on its connection.
    {"localhost with the port", "GET {P} HTTP/1.1\r\nHost: localhost:{N}\r\n\r\n",
     404, notFound, plain, true, false, true, nullptr},
    {"address without the port", "GET {P} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
     404, notFound, plain, true, false, true, nullptr},
    {"port with a leading zero", "GET {P} HTTP/1.1\r\nHost: 127.0.0.1:0{N}\r\n\r\n",
     404, notFound, plain, true, false, true, nullptr},
    {"no Host header", "GET {P} HTTP/1.0\r\n\r\n",
     404, notFound, plain, true, false, true, nullptr},
    {"two Host headers", "GET {P} HTTP/1.1\r\n" HOST HOST "\r\n",
     404, notFound, plain, true, false, true, nullptr},

    // Prefix and rest tests.
    {"token without the closing slash", "GET /{T} HTTP/1.1\r\n" HOST "\r\n",
     404, notFound, plain, true, false, true, nullptr},
    {"another token", "GET /{T}0/ HTTP/1.1\r\n" HOST "\r\n",
     404, notFound, plain, true, false, true, nullptr},
    {"root", "GET / HTTP/1.1\r\n" HOST "\r\n",
     404, notFound, plain, true, false, true, nullptr},
    {"absolute form", "GET http://{A}{P} HTTP/1.1\r\n" HOST "\r\n",
     404, notFound, plain, true, false, true, nullptr},
    {"malformed escape", "GET {P}%zz HTTP/1.1\r\n" HOST "\r\n",
     404, notFound, plain, true, false, true, nullptr},
    {"subfolder", "GET {P}sub/lobby.js HTTP/1.1\r\n" HOST "\r\n",
     404, notFound, plain, true, false, false, nullptr},
    {"trailing slash after a name", "GET {P}lobby.js/ HTTP/1.1\r\n" HOST "\r\n",
     404, notFound, plain, true, false, false, nullptr},
    {"escaped slash", "GET {P}a%2Flobby.js HTTP/1.1\r\n" HOST "\r\n",
     404, notFound, plain, true, false, false, nullptr},
    {"dot dot", "GET {P}.. HTTP/1.1\r\n" HOST "\r\n",
     404, notFound, plain, true, false, false, nullptr},
    {"escaped dot dot", "GET {P}%2e%2e HTTP/1.1\r\n" HOST "\r\n",
     404, notFound, plain, true, false, false, nullptr},
    {"dot dot inside a name", "GET {P}a..b HTTP/1.1\r\n" HOST "\r\n",
     404, notFound, plain, true, false, false, nullptr},
    {"POST of dot dot", "POST {P}.. HTTP/1.1\r\n" CMD "\r\n",
     404, notFound, plain, true, false, false, nullptr},

    // Method test.
    {"OPTIONS preflight", "OPTIONS {P}check HTTP/1.1\r\n" CMD "\r\n",
     403, forbidden, plain, true, false, false, "10"},
    {"lower-case get", "get {P} HTTP/1.1\r\n" HOST "\r\n",
     403, forbidden, plain, true, false, false, nullptr},
    {"PUT", "PUT {P}check HTTP/1.1\r\n" CMD "\r\n",
     403, forbidden, plain, true, false, false, nullptr},
    {"DELETE", "DELETE {P}check HTTP/1.1\r\n" CMD "\r\n",
     403, forbidden, plain, true, false, false, nullptr},

    // Command tests.
    {"command without Origin", "POST {P}check HTTP/1.1\r\n" HOST "X-Quarn: {X}\r\n\r\n",
     403, forbidden, plain, true, false, false, nullptr},
    {"command from another origin", "POST {P}check HTTP/1.1\r\n" HOST "Origin: http://evil.example\r\nX-Quarn: {X}\r\n\r\n",
     403, forbidden, plain, true, false, false, nullptr},
    {"command from localhost", "POST {P}check HTTP/1.1\r\n" HOST "Origin: http://localhost:{N}\r\nX-Quarn: {X}\r\n\r\n",
     403, forbidden, plain, true, false, false, nullptr},
    {"origin with a trailing slash", "POST {P}check HTTP/1.1\r\n" HOST "Origin: http://{A}/\r\nX-Quarn: {X}\r\n\r\n",
     403, forbidden, plain, true, false, false, nullptr},
    {"command without X-Quarn", "POST {P}check HTTP/1.1\r\n" HOST "Origin: http://{A}\r\n\r\n",
     403, forbidden, plain, true, false, false, nullptr},
    {"command with a wrong X-Quarn", "POST {P}check HTTP/1.1\r\n" HOST "Origin: http://{A}\r\nX-Quarn: {Y}\r\n\r\n",
     403, forbidden, plain, true, false, false, nullptr},
    {"command with a three-byte body", "POST {P}check HTTP/1.1\r\n" CMD "Content-Length: 3\r\n\r\nabc",
     403, forbidden, plain, true, false, true, nullptr},
    {"command with a chunked body", "POST {P}check HTTP/1.1\r\n" CMD "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
     403, forbidden, plain, true, false, true, nullptr},
    {"command with another transfer coding", "POST {P}check HTTP/1.1\r\n" CMD "Transfer-Encoding: gzip\r\n\r\n",
     403, forbidden, plain, true, false, true, nullptr},
    {"command with Content-Length 0", "POST {P}check HTTP/1.1\r\n" CMD "Content-Length: 0\r\n\r\n",
     200, ready, json, true, true, false, nullptr},
    {"command without a length", "POST {P}check HTTP/1.1\r\n" CMD "\r\n",
     200, ready, json, true, true, false, nullptr},
    {"header names in any case", "POST {P}check HTTP/1.1\r\nhost: {A}\r\norigin: http://{A}\r\nx-quarn: {X}\r\n\r\n",
     200, ready, json, true, true, false, nullptr},
    {"query after the command", "POST {P}check?x=1 HTTP/1.1\r\n" CMD "\r\n",
     200, ready, json, true, true, false, nullptr},
    {"escaped token still names the folder for commands", "POST /%30123456789abcdef0123456789abcdef0123456789abcdef/check HTTP/1.1\r\n" CMD "\r\n",
     200, ready, json, true, true, false, nullptr},
    {"empty command", "POST {P} HTTP/1.1\r\n" CMD "\r\n",
     200, "{\"code\":\"invalid\"}\n", json, true, true, false, nullptr},
    {"unknown command", "POST {P}Check HTTP/1.1\r\n" CMD "\r\n",
     200, "{\"code\":\"invalid\"}\n", json, true, true, false, nullptr},
    {"keep-alive", "POST {P}alive HTTP/1.1\r\n" CMD "\r\n",
     204, "", "(none)", true, true, false, "(none)"},
    {"keep-alive while a command holds the lock", "POST {P}alive HTTP/1.1\r\n" CMD "\r\n",
     204, "", "(none)", true, true, false, "(none)", nullptr, false, true},
    {"a command while another holds the lock", "POST {P}check HTTP/1.1\r\n" CMD "\r\n",
     200, "{\"code\":\"busy\"}\n", json, true, true, false, nullptr, nullptr, false, true},
    {"keep-alive with a body", "POST {P}alive HTTP/1.1\r\n" CMD "Content-Length: 1\r\n\r\nx",
     403, forbidden, plain, true, false, true, nullptr},

    // Protocol.
    {"HTTP/1.0 closes after the answer", "GET {P} HTTP/1.0\r\n" HOST "\r\n",
     200, "=index.html", nullptr, true, true, true, nullptr},
    {"HTTP/1.0 keep-alive stays open", "GET {P} HTTP/1.0\r\n" HOST "Connection: keep-alive\r\n\r\n",
     200, "=index.html", nullptr, true, true, false, nullptr},
    {"Connection: close", "GET {P} HTTP/1.1\r\n" HOST "Connection: close\r\n\r\n",
     200, "=index.html", nullptr, true, true, true, nullptr},
    {"unparsable head", "GARBAGE\r\n\r\n",
     400, nullptr, plain, true, false, true, nullptr},
    {"conflicting lengths", "POST {P}check HTTP/1.1\r\n" CMD "Content-Length: 0\r\nContent-Length: 1\r\n\r\n",
     400, nullptr, plain, true, false, true, nullptr},
};
// clang-format on

std::string expected(const char* want) {
    // An empty string passes here as well, its first character being the terminating zero, and is
    // returned as the empty body it stands for.
    if (want[0] != '=') return want;
    const lobby::mediaFile* f = lobby::findMedia(want + 1);
    if (!f) {
        // A non-fatal failure, because gtest's ASSERT macros return without a value and cannot be
        // used in a function that gives a string.
        ADD_FAILURE() << want + 1 << " is not embedded";
        return {};
    }
    return std::string(f->data);
}

// A literal such as "19" or "(none)" is returned as it stands; "=lobby.js" becomes the embedded
// file's size in decimal, so the table need not change when the file does.
std::string expectedLength(const char* want) {
    if (want[0] != '=') return want;
    return std::to_string(expected(want).size());
}

class gateTable : public testing::TestWithParam<row> {};

// Each row gets its own server, folder and connection, so no row depends on what an earlier one
// left behind. The order matters: game file and lock first, then `last` cleared, then the request.
TEST_P(gateTable, answers) {
    const row& r = GetParam();
    served s;
    fixtures::writeGame(s.tmp / "Quarn-Pellmar.exe", {5, 8, 1});
    if (r.locked) {
        // The test itself plays the other holder. It keeps the lock until the end, so the server
        // has to answer without waiting for it: 204 to the keep-alive, "busy" to the command.
        ASSERT_TRUE(s.l.mu.tryLock());
    }
    // Cleared after the set-up, so that a value found later can only come from what happened
    // since.
    s.l.last = 0;

    client c(s.port());
    ASSERT_TRUE(c.send(fill(r.request, s)));
    const auto a = c.read(r.head);
    // Fatal, since everything below dereferences the answer.
    ASSERT_TRUE(a) << "no answer";

    EXPECT_EQ(a->result_int(), r.status);
    if (r.body) {
        EXPECT_EQ(a->body(), expected(r.body));
    }
    if (r.type) {
        EXPECT_EQ(header(*a, "Content-Type"), r.type);
    }
    if (r.length) {
        EXPECT_EQ(header(*a, "Content-Length"), expectedLength(r.length));
    }
    if (r.location) {
        EXPECT_EQ(header(*a, "Location"), r.location);
    }
    // Expected of every row, files included: the embedded files have no validators, on which the
    // If-Range case further down relies as well.
    EXPECT_EQ(header(*a, "Last-Modified"), "(none)");
    expectSecurityHeaders(*a, r.cache);
    // Read before the follow-up request below, which is itself a valid file request and could set
    // `last`.
    EXPECT_EQ(s.l.last.load() != 0, r.moves) << "last = " << s.l.last.load();

    if (r.closes) {
        EXPECT_TRUE(c.closedWithin(3s)) << "the connection stays open";
    } else {
        // Kept alive: the same connection carries the next request.
        ASSERT_TRUE(c.send(fill("GET {P}lobby.js HTTP/1.1\r\n" HOST "\r\n", s)));
        // This also proves that the first answer was framed correctly and its request fully
        // consumed: left-over bytes on either side would spoil this exchange. In the locked rows
        // it shows besides that a file is served while the command lock is held.
        const auto next = c.read();
        ASSERT_TRUE(next) << "the connection was not kept alive";
        EXPECT_EQ(next->result_int(), 200u);
    }
    if (r.locked) s.l.mu.unlock();
}

INSTANTIATE_TEST_SUITE_P(rows, gateTable, testing::ValuesIn(rows),
                         [](const testing::TestParamInfo<row>& p) {
                             // gtest accepts only letters, digits and underscores here, so
                             // "HTTP/1.0 closes after the answer" becomes
                             // "HTTP_1_0_closes_after_the_answer". Names must still differ after
                             // this, as gtest refuses duplicates.
                             std::string n;
                             // The cast in the loop is needed because isalnum is undefined for
                             // negative values, which a plain char can hold.
                             for (const char* c = p.param.name; *c; ++c)
                                 n += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return n;
                         });

// Every embedded file is served with its bytes and the type its extension gives.
TEST(gateFiles, everyEmbeddedFileWithItsType) {
    const std::pair<std::string_view, std::string_view> types[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".webp", "image/webp"},
        {".woff", "font/woff"},
        {".mp3", "audio/mpeg"},
        {".txt", "text/plain; charset=utf-8"},
    };
    served s;
    // Without this an empty set would pass, the loop having nothing to check.
    ASSERT_FALSE(lobby::mediaFiles().empty());
    // One connection carries the requests for all the files, so each answer must be read to its
    // exact end before the next is sent.
    client c(s.port());
    for (const lobby::mediaFile& f : lobby::mediaFiles()) {
        // Asked for by name, the page gives a 301 to the folder instead of its bytes; the table
        // covers both.
        if (f.name == "index.html") continue;
        SCOPED_TRACE(std::string(f.name));
        // Expected for an extension that the list lacks, so a new kind of file fails here if the
        // server gives it a type of its own.
        std::string_view type = "application/octet-stream";
        for (const auto& [ext, t] : types)
            if (f.name.ends_with(ext)) type = t;
        // The name goes into the request line unescaped, which suits names without spaces or other
        // characters that a URL has to escape.
        ASSERT_TRUE(c.send(fill("GET {P}" + std::string(f.name) + " HTTP/1.1\r\n" HOST "\r\n", s)));
        const auto a = c.read();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->result_int(), 200u);
        EXPECT_EQ(header(*a, "Content-Type"), type);
        EXPECT_EQ(header(*a, "Accept-Ranges"), "bytes");
        // Compared as a plain condition, so a mismatch prints the short message and not the
        // contents of both files.
        EXPECT_TRUE(a->body() == f.data) << "the bytes differ";
        expectSecurityHeaders(*a, true);
    }
}

// The page's script sends the command header with the value the gate accepts: both come from
// the one build setting.
TEST(gateFiles, pageSendsTheGatesCommandHeader) {
    const lobby::mediaFile* js = lobby::findMedia("lobby.js");
    ASSERT_TRUE(js);
    const std::string_view text = js->data;
    // Finds the first mention only, so in the script that one must be the place where the header
    // gets its value.
    const std::size_t name = text.find("X-Quarn");
    ASSERT_NE(name, std::string_view::npos);
    // "X-Quarn" has 7 characters, so name + 7 is the quote that closes it and name + 8 lies past
    // that. In the text "X-Quarn": "v" the name is at 1, the search starts at 9 and finds the
    // value's opening quote at 11.
    const std::size_t open = text.find_first_of("'\"`", name + 8); // past the name's own quote
    ASSERT_NE(open, std::string_view::npos);
    // Looks for the same kind of quote that opened the value, so the other kinds may occur inside
    // it.
    const std::size_t close = text.find(text[open], open + 1);
    ASSERT_NE(close, std::string_view::npos);
    // Both quotes are left out: with open 11 and close 13, one character is taken from 12.
    EXPECT_EQ(text.substr(open + 1, close - open - 1), xQuarn);
}

// Byte ranges over raw sockets (both builds; curl covers more on Linux).
TEST(gateRanges, singleAndUnsatisfiable) {
    served s;
    const lobby::mediaFile* f = lobby::findMedia("lobby.js");
    ASSERT_TRUE(f);
    const std::string n = std::to_string(f->data.size());
    client c(s.port());

    ASSERT_TRUE(c.send(fill("GET {P}lobby.js HTTP/1.1\r\n" HOST "Range: bytes=3-9\r\n\r\n", s)));
    auto a = c.read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->result_int(), 206u);
    // Both ends of a byte range count: 3-9 is 9 - 3 + 1 = 7 bytes, starting at offset 3.
    EXPECT_EQ(a->body(), f->data.substr(3, 7));
    EXPECT_EQ(header(*a, "Content-Range"), "bytes 3-9/" + n);
    EXPECT_EQ(header(*a, "Content-Type"), "text/javascript; charset=utf-8");
    expectSecurityHeaders(*a, true);

    // Positions count from 0, so the first one past the end equals the size: of 100 bytes the last
    // is 99, and "bytes=100-" asks for nothing that exists.
    ASSERT_TRUE(
        c.send(fill("GET {P}lobby.js HTTP/1.1\r\n" HOST "Range: bytes=" + n + "-\r\n\r\n", s)));
    a = c.read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->result_int(), 416u);
    // With no range to name, the answer gives a star and the full size, from which a client can
    // correct its request.
    EXPECT_EQ(header(*a, "Content-Range"), "bytes */" + n);
    // Unlike the 206 above, the 416 is expected without Cache-Control.
    expectSecurityHeaders(*a, false);

    // An If-Range can never match files without validators: the whole file.
    ASSERT_TRUE(c.send(fill(
        "GET {P}lobby.js HTTP/1.1\r\n" HOST "Range: bytes=3-9\r\nIf-Range: \"x\"\r\n\r\n", s)));
    a = c.read();
    ASSERT_TRUE(a);
    // A 200 and not a 206: when the condition fails, the Range header is ignored instead of the
    // request being refused.
    EXPECT_EQ(a->result_int(), 200u);
    EXPECT_TRUE(a->body() == f->data);
}

} // namespace
