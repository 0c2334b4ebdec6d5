// The request gate over real loopback sockets, one table of exact requests: every refusal, every
// edge of the path, host, method, origin, header and body-length tests, and whether each request
// counted as activity.
#include "tests/lobby/served.h"

#include "lobby/media.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

using namespace httptest;

// Request texts, see httptest::fill for the marks.
#define HOST "Host: {A}\r\n"
// The three headers a command needs to pass the gate. The macro ends after the last header line,
// so a request adds either more headers or the empty line that closes the head. Rows that test one
// of these headers write them out by hand instead.
#define CMD "Host: {A}\r\nOrigin: http://{A}\r\nX-Quarn: {X}\r\n"

// The table sees this text from two sources: a refusal by the gate and a file that is not in the
// set. Status and body are the same; Cache-Control and the activity mark tell them apart. It is 19
// bytes long with its newline, which the rows state as the length.
constexpr const char* notFound = "404 page not found\n";
constexpr const char* forbidden = "Forbidden\n";
constexpr const char* plain = "text/plain; charset=utf-8";
constexpr const char* json = "application/json";
// The version is that of the game file each test writes before it sends the request, so the two
// must be changed together.
constexpr const char* ready = "{\"version\":\"5.8.1\",\"code\":\"ready\"}\n";

// One exchange: the request text with its marks, and what the answer must show. Null pointers mean
// that a property is not checked, but the flags with a default are always checked, so a row that
// leaves them out claims Cache-Control, no activity and an open connection.
struct row {
    const char* name;
    const char* request;
    unsigned status;
    // The empty string is a real expectation, that of an empty body, and differs from null. With
    // "=lobby.js" the row stands for the embedded bytes, so the table stays valid when the file
    // changes.
    const char* body = nullptr;     // exact; "=name" for the embedded file; null: not checked
    const char* type = nullptr;     // Content-Type; "(none)" for none; null: not checked
    // For the HEAD row of the page this is "=index.html" while the body is "": the header must
    // give the size that a GET would deliver.
    const char* length = nullptr;   // Content-Length as for body (or "(none)"); null: not checked
    const char* location = nullptr; // Location; null: not checked
    // False in the rows whose 404 comes from looking up a file that is not there; those requests
    // passed the gate.
    bool cache = true;              // carries Cache-Control
    // True for each request that passes the gate, also when the outcome is a 404, an invalid
    // command or a busy answer. Refused requests must leave `last` alone, or a stranger's requests
    // could keep the launcher from going idle.
    bool moves = false;             // sets `last`
    // Set where the host or prefix test refuses, where an escape is malformed, where the request
    // brings a body or can't be parsed, and where the protocol asks for it. Refusals of the rest
    // of the path, of the method or of a command header leave the connection open.
    bool closes = false;            // the server closes the connection after the answer
    bool head = false;              // a HEAD request: the answer has no body
    // Shows which requests need the lock: under it check answers busy at once instead of waiting,
    // while alive still answers 204. Both count as activity.
    bool locked = false;            // another holder has the command lock meanwhile
};

// clang-format off
const row rows[] = {
    // The page and its files.
    {.name = "prefix alone serves the page", .request = "GET {P} HTTP/1.1\r\n" HOST "\r\n",
     .status = 200, .body = "=index.html", .type = "text/html; charset=utf-8", .length = "=index.html", .moves = true},
    {.name = "HEAD of the prefix: GET's headers, no body", .request = "HEAD {P} HTTP/1.1\r\n" HOST "\r\n",
     .status = 200, .body = "", .type = "text/html; charset=utf-8", .length = "=index.html", .moves = true, .head = true},
    {.name = "query on the prefix is ignored", .request = "GET {P}?x=1 HTTP/1.1\r\n" HOST "\r\n",
     .status = 200, .body = "=index.html", .type = "text/html; charset=utf-8", .moves = true},
    {.name = "index.html redirects to the folder", .request = "GET {P}index.html HTTP/1.1\r\n" HOST "\r\n",
     .status = 301, .body = "", .length = "0", .location = "./", .moves = true},
    {.name = "escaped index.html redirects too", .request = "GET {P}%69ndex.html HTTP/1.1\r\n" HOST "\r\n",
     .status = 301, .body = "", .length = "0", .location = "./", .moves = true},
    {.name = "script with its type", .request = "GET {P}lobby.js HTTP/1.1\r\n" HOST "\r\n",
     .status = 200, .body = "=lobby.js", .type = "text/javascript; charset=utf-8", .length = "=lobby.js", .moves = true},
    {.name = "escaped name inside the folder", .request = "GET {P}%6cobby.js HTTP/1.1\r\n" HOST "\r\n",
     .status = 200, .body = "=lobby.js", .type = "text/javascript; charset=utf-8", .length = "=lobby.js", .moves = true},
    {.name = "HEAD of a file not in the set", .request = "HEAD {P}nothing.js HTTP/1.1\r\n" HOST "\r\n",
     .status = 404, .body = "", .type = plain, .length = "19", .cache = false, .moves = true, .head = true},
    {.name = "command name as a file: 404, still activity", .request = "GET {P}check HTTP/1.1\r\n" HOST "\r\n",
     .status = 404, .body = notFound, .type = plain, .length = "19", .cache = false, .moves = true},
    {.name = "escaped token: the raw path lacks the prefix", .request = "GET /%30123456789abcdef0123456789abcdef0123456789abcdef/ HTTP/1.1\r\n" HOST "\r\n",
     .status = 404, .body = notFound, .type = plain, .cache = false, .moves = true},
    {.name = "GET with a body is answered, then closed", .request = "GET {P} HTTP/1.1\r\n" HOST "Content-Length: 3\r\n\r\nabc",
     .status = 200, .body = "=index.html", .moves = true, .closes = true},

    // Host test. A refusal of the host or prefix test is the last answer on its connection.
    {.name = "localhost with the port", .request = "GET {P} HTTP/1.1\r\nHost: localhost:{N}\r\n\r\n",
     .status = 404, .body = notFound, .type = plain, .closes = true},
    {.name = "address without the port", .request = "GET {P} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
     .status = 404, .body = notFound, .type = plain, .closes = true},
    {.name = "port with a leading zero", .request = "GET {P} HTTP/1.1\r\nHost: 127.0.0.1:0{N}\r\n\r\n",
     .status = 404, .body = notFound, .type = plain, .closes = true},
    {.name = "no Host header", .request = "GET {P} HTTP/1.0\r\n\r\n",
     .status = 404, .body = notFound, .type = plain, .closes = true},
    {.name = "two Host headers", .request = "GET {P} HTTP/1.1\r\n" HOST HOST "\r\n",
     .status = 404, .body = notFound, .type = plain, .closes = true},
    // Hosts that begin with the address and go on: equality, not a common beginning.
    {.name = "address and one more digit", .request = "GET {P} HTTP/1.1\r\nHost: {A}0\r\n\r\n",
     .status = 404, .body = notFound, .type = plain, .closes = true},
    {.name = "address and a trailing dot", .request = "GET {P} HTTP/1.1\r\nHost: {A}.\r\n\r\n",
     .status = 404, .body = notFound, .type = plain, .closes = true},
    {.name = "address, a space and more", .request = "GET {P} HTTP/1.1\r\nHost: {A} x\r\n\r\n",
     .status = 404, .body = notFound, .type = plain, .closes = true},
    {.name = "address, a tab and more", .request = "GET {P} HTTP/1.1\r\nHost: {A}\tx\r\n\r\n",
     .status = 404, .body = notFound, .type = plain, .closes = true},

    // Prefix and rest tests.
    {.name = "token without the closing slash", .request = "GET /{T} HTTP/1.1\r\n" HOST "\r\n",
     .status = 404, .body = notFound, .type = plain, .closes = true},
    {.name = "another token", .request = "GET /{T}0/ HTTP/1.1\r\n" HOST "\r\n",
     .status = 404, .body = notFound, .type = plain, .closes = true},
    // The token differs in one character: at its start, at its end, in letter case alone.
    {.name = "token differing in its first character", .request = "GET /1123456789abcdef0123456789abcdef0123456789abcdef/ HTTP/1.1\r\n" HOST "\r\n",
     .status = 404, .body = notFound, .type = plain, .closes = true},
    {.name = "token differing in its last character", .request = "GET /0123456789abcdef0123456789abcdef0123456789abcde0/ HTTP/1.1\r\n" HOST "\r\n",
     .status = 404, .body = notFound, .type = plain, .closes = true},
    {.name = "token's last character in capitals", .request = "GET /0123456789abcdef0123456789abcdef0123456789abcdeF/lobby.js HTTP/1.1\r\n" HOST "\r\n",
     .status = 404, .body = notFound, .type = plain, .closes = true},
    {.name = "command under a token differing in its first character", .request = "POST /1123456789abcdef0123456789abcdef0123456789abcdef/check HTTP/1.1\r\n" CMD "\r\n",
     .status = 404, .body = notFound, .type = plain, .closes = true},
    {.name = "command under a token differing in its last character", .request = "POST /0123456789abcdef0123456789abcdef0123456789abcde0/check HTTP/1.1\r\n" CMD "\r\n",
     .status = 404, .body = notFound, .type = plain, .closes = true},
    {.name = "root", .request = "GET / HTTP/1.1\r\n" HOST "\r\n",
     .status = 404, .body = notFound, .type = plain, .closes = true},
    {.name = "absolute form", .request = "GET http://{A}{P} HTTP/1.1\r\n" HOST "\r\n",
     .status = 404, .body = notFound, .type = plain, .closes = true},
    {.name = "malformed escape", .request = "GET {P}%zz HTTP/1.1\r\n" HOST "\r\n",
     .status = 404, .body = notFound, .type = plain, .closes = true},
    // One digit of the escape is no hex digit: the path is refused as a whole, before any
    // test that could take the decoded text for a name or a command (the file serving would
    // answer without Cache-Control and count the request as activity; a command would run).
    {.name = "escape with a bad second digit", .request = "GET {P}%4z HTTP/1.1\r\n" HOST "\r\n",
     .status = 404, .body = notFound, .type = plain, .closes = true},
    {.name = "escape with a bad first digit", .request = "GET {P}%z4 HTTP/1.1\r\n" HOST "\r\n",
     .status = 404, .body = notFound, .type = plain, .closes = true},
    {.name = "escape with a bad second digit after a name", .request = "GET {P}lobby.js%4- HTTP/1.1\r\n" HOST "\r\n",
     .status = 404, .body = notFound, .type = plain, .closes = true},
    {.name = "escape with a bad second digit in a command", .request = "POST {P}check%6g HTTP/1.1\r\n" CMD "\r\n",
     .status = 404, .body = notFound, .type = plain, .closes = true},
    {.name = "escape with a bad second digit in the keep-alive", .request = "POST {P}alive%2x HTTP/1.1\r\n" CMD "\r\n",
     .status = 404, .body = notFound, .type = plain, .closes = true},
    {.name = "escape in capitals", .request = "GET {P}%6Cobby.js HTTP/1.1\r\n" HOST "\r\n",
     .status = 200, .body = "=lobby.js", .type = "text/javascript; charset=utf-8", .moves = true},
    // Escapes cut short at the very end of the path: nothing past the path may be read.
    {.name = "escape one short at the end", .request = "GET {P}%4 HTTP/1.1\r\n" HOST "\r\n",
     .status = 404, .body = notFound, .type = plain, .closes = true},
    {.name = "escape two short at the end", .request = "GET {P}% HTTP/1.1\r\n" HOST "\r\n",
     .status = 404, .body = notFound, .type = plain, .closes = true},
    {.name = "escape one short after a name", .request = "GET {P}lobby.j%7 HTTP/1.1\r\n" HOST "\r\n",
     .status = 404, .body = notFound, .type = plain, .closes = true},
    {.name = "escape one short outside the folder", .request = "GET /%4 HTTP/1.1\r\n" HOST "\r\n",
     .status = 404, .body = notFound, .type = plain, .closes = true},
    {.name = "escape two short outside the folder", .request = "GET /% HTTP/1.1\r\n" HOST "\r\n",
     .status = 404, .body = notFound, .type = plain, .closes = true},
    {.name = "escaped closing slash one short", .request = "GET /{T}%2 HTTP/1.1\r\n" HOST "\r\n",
     .status = 404, .body = notFound, .type = plain, .closes = true},
    {.name = "escaped closing slash two short", .request = "GET /{T}% HTTP/1.1\r\n" HOST "\r\n",
     .status = 404, .body = notFound, .type = plain, .closes = true},
    {.name = "subfolder", .request = "GET {P}sub/lobby.js HTTP/1.1\r\n" HOST "\r\n",
     .status = 404, .body = notFound, .type = plain},
    {.name = "trailing slash after a name", .request = "GET {P}lobby.js/ HTTP/1.1\r\n" HOST "\r\n",
     .status = 404, .body = notFound, .type = plain},
    {.name = "escaped slash", .request = "GET {P}a%2Flobby.js HTTP/1.1\r\n" HOST "\r\n",
     .status = 404, .body = notFound, .type = plain},
    {.name = "dot dot", .request = "GET {P}.. HTTP/1.1\r\n" HOST "\r\n",
     .status = 404, .body = notFound, .type = plain},
    {.name = "escaped dot dot", .request = "GET {P}%2e%2e HTTP/1.1\r\n" HOST "\r\n",
     .status = 404, .body = notFound, .type = plain},
    {.name = "dot dot inside a name", .request = "GET {P}a..b HTTP/1.1\r\n" HOST "\r\n",
     .status = 404, .body = notFound, .type = plain},
    {.name = "POST of dot dot", .request = "POST {P}.. HTTP/1.1\r\n" CMD "\r\n",
     .status = 404, .body = notFound, .type = plain},

    // Method test.
    {.name = "OPTIONS preflight", .request = "OPTIONS {P}check HTTP/1.1\r\n" CMD "\r\n",
     .status = 403, .body = forbidden, .type = plain, .length = "10"},
    {.name = "lower-case get", .request = "get {P} HTTP/1.1\r\n" HOST "\r\n",
     .status = 403, .body = forbidden, .type = plain},
    {.name = "PUT", .request = "PUT {P}check HTTP/1.1\r\n" CMD "\r\n",
     .status = 403, .body = forbidden, .type = plain},
    {.name = "DELETE", .request = "DELETE {P}check HTTP/1.1\r\n" CMD "\r\n",
     .status = 403, .body = forbidden, .type = plain},

    // Command tests.
    {.name = "command without Origin", .request = "POST {P}check HTTP/1.1\r\n" HOST "X-Quarn: {X}\r\n\r\n",
     .status = 403, .body = forbidden, .type = plain},
    {.name = "command from another origin", .request = "POST {P}check HTTP/1.1\r\n" HOST "Origin: http://evil.example\r\nX-Quarn: {X}\r\n\r\n",
     .status = 403, .body = forbidden, .type = plain},
    {.name = "command from localhost", .request = "POST {P}check HTTP/1.1\r\n" HOST "Origin: http://localhost:{N}\r\nX-Quarn: {X}\r\n\r\n",
     .status = 403, .body = forbidden, .type = plain},
    {.name = "origin with a trailing slash", .request = "POST {P}check HTTP/1.1\r\n" HOST "Origin: http://{A}/\r\nX-Quarn: {X}\r\n\r\n",
     .status = 403, .body = forbidden, .type = plain},
    {.name = "command without X-Quarn", .request = "POST {P}check HTTP/1.1\r\n" HOST "Origin: http://{A}\r\n\r\n",
     .status = 403, .body = forbidden, .type = plain},
    {.name = "command with a wrong X-Quarn", .request = "POST {P}check HTTP/1.1\r\n" HOST "Origin: http://{A}\r\nX-Quarn: {Y}\r\n\r\n",
     .status = 403, .body = forbidden, .type = plain},
    {.name = "command with a three-byte body", .request = "POST {P}check HTTP/1.1\r\n" CMD "Content-Length: 3\r\n\r\nabc",
     .status = 403, .body = forbidden, .type = plain, .closes = true},
    {.name = "command with a chunked body", .request = "POST {P}check HTTP/1.1\r\n" CMD "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
     .status = 403, .body = forbidden, .type = plain, .closes = true},
    {.name = "command with another transfer coding", .request = "POST {P}check HTTP/1.1\r\n" CMD "Transfer-Encoding: gzip\r\n\r\n",
     .status = 403, .body = forbidden, .type = plain, .closes = true},
    {.name = "command with Content-Length 0", .request = "POST {P}check HTTP/1.1\r\n" CMD "Content-Length: 0\r\n\r\n",
     .status = 200, .body = ready, .type = json, .moves = true},
    {.name = "command without a length", .request = "POST {P}check HTTP/1.1\r\n" CMD "\r\n",
     .status = 200, .body = ready, .type = json, .moves = true},
    {.name = "header names in any case", .request = "POST {P}check HTTP/1.1\r\nhost: {A}\r\norigin: http://{A}\r\nx-quarn: {X}\r\n\r\n",
     .status = 200, .body = ready, .type = json, .moves = true},
    {.name = "query after the command", .request = "POST {P}check?x=1 HTTP/1.1\r\n" CMD "\r\n",
     .status = 200, .body = ready, .type = json, .moves = true},
    {.name = "escaped token still names the folder for commands", .request = "POST /%30123456789abcdef0123456789abcdef0123456789abcdef/check HTTP/1.1\r\n" CMD "\r\n",
     .status = 200, .body = ready, .type = json, .moves = true},
    {.name = "empty command", .request = "POST {P} HTTP/1.1\r\n" CMD "\r\n",
     .status = 200, .body = "{\"code\":\"invalid\"}\n", .type = json, .moves = true},
    {.name = "unknown command", .request = "POST {P}Check HTTP/1.1\r\n" CMD "\r\n",
     .status = 200, .body = "{\"code\":\"invalid\"}\n", .type = json, .moves = true},
    {.name = "keep-alive", .request = "POST {P}alive HTTP/1.1\r\n" CMD "\r\n",
     .status = 204, .body = "", .type = "(none)", .length = "(none)", .moves = true},
    {.name = "keep-alive while a command holds the lock", .request = "POST {P}alive HTTP/1.1\r\n" CMD "\r\n",
     .status = 204, .body = "", .type = "(none)", .length = "(none)", .moves = true, .locked = true},
    {.name = "a command while another holds the lock", .request = "POST {P}check HTTP/1.1\r\n" CMD "\r\n",
     .status = 200, .body = "{\"code\":\"busy\"}\n", .type = json, .moves = true, .locked = true},
    {.name = "keep-alive with a body", .request = "POST {P}alive HTTP/1.1\r\n" CMD "Content-Length: 1\r\n\r\nx",
     .status = 403, .body = forbidden, .type = plain, .closes = true},

    // Protocol.
    {.name = "HTTP/1.0 closes after the answer", .request = "GET {P} HTTP/1.0\r\n" HOST "\r\n",
     .status = 200, .body = "=index.html", .moves = true, .closes = true},
    {.name = "HTTP/1.0 keep-alive stays open", .request = "GET {P} HTTP/1.0\r\n" HOST "Connection: keep-alive\r\n\r\n",
     .status = 200, .body = "=index.html", .moves = true},
    {.name = "Connection: close", .request = "GET {P} HTTP/1.1\r\n" HOST "Connection: close\r\n\r\n",
     .status = 200, .body = "=index.html", .moves = true, .closes = true},
    {.name = "unparsable head", .request = "GARBAGE\r\n\r\n",
     .status = 400, .type = plain, .closes = true},
    {.name = "conflicting lengths", .request = "POST {P}check HTTP/1.1\r\n" CMD "Content-Length: 0\r\nContent-Length: 1\r\n\r\n",
     .status = 400, .type = plain, .closes = true},
};
// clang-format on

std::string expected(const char* want) {
    // Text without the mark is returned as it stands, the empty string included, because its first
    // character is then the terminating zero.
    if (want[0] != '=') return want;
    const lobby::mediaFile* f = lobby::findMedia(want + 1);
    if (!f) {
        // The failure is recorded by hand since a function that returns a value cannot use gtest's
        // fatal assertions. The empty result then lets the calling test go on.
        ADD_FAILURE() << want + 1 << " is not embedded";
        return {};
    }
    return std::string(f->data);
}

// Plain values such as "19" or "(none)" pass through. A marked one becomes the size of the
// embedded file in decimal, the form in which the header carries it.
std::string expectedLength(const char* want) {
    if (want[0] != '=') return want;
    return std::to_string(expected(want).size());
}

class gateTable : public testing::TestWithParam<row> {};

// Each row gets its own server, lock state and connection, so no row depends on the one before it.
// The test sends the request, checks the answer and the activity mark, and last of all finds out
// whether the connection is still usable.
TEST_P(gateTable, answers) {
    const row& r = GetParam();
    served s;
    // The rows for check expect the code ready with this version, so the game has to be in place
    // before the request goes out.
    fixtures::writeGame(s.tmp / "Quarn-Pellmar.exe", {5, 8, 1});
    if (r.locked) {
        // The test itself plays the other holder. It must get the lock before the request is sent
        // and keep it until all the answers have been read.
        ASSERT_TRUE(s.l.mu.tryLock());
    }
    // Zero marks "no activity yet", so any other value after the request must come from the
    // request itself. It has to be set after the server is up and before the client sends.
    s.l.last = 0;

    client c(s.port());
    ASSERT_TRUE(c.send(fill(r.request, s)));
    // The reader has to be told about HEAD: such an answer may state the length of the page yet
    // bring no body, and a reader that trusted the length would wait for bytes that never come.
    const auto a = c.read(r.head);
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
    EXPECT_EQ(header(*a, "Last-Modified"), "(none)");
    expectSecurityHeaders(*a, r.cache);
    // Compared in both directions, so a refused request that moves the time fails just as an
    // accepted one that does not. It has to come before the follow-up request below, which counts
    // as activity itself.
    EXPECT_EQ(s.l.last.load() != 0, r.moves) << "last = " << s.l.last.load();

    if (r.closes) {
        EXPECT_TRUE(c.closedWithin(3s)) << "the connection stays open";
    } else {
        // Kept alive: the same connection carries the next request.
        ASSERT_TRUE(c.send(fill("GET {P}lobby.js HTTP/1.1\r\n" HOST "\r\n", s)));
        // Read with the default argument, as this request is always a GET, even after a HEAD row.
        const auto next = c.read();
        ASSERT_TRUE(next) << "the connection was not kept alive";
        EXPECT_EQ(next->result_int(), 200u);
    }
    if (r.locked) s.l.mu.unlock();
}

INSTANTIATE_TEST_SUITE_P(rows, gateTable, testing::ValuesIn(rows),
                         [](const testing::TestParamInfo<row>& p) {
                             // gtest allows only letters, digits and underscores in a test name,
                             // and the names must be unique. "dot dot" becomes dot_dot; two row
                             // names that differ only in punctuation would collide.
                             std::string n;
                             for (const char* c = p.param.name; *c; ++c)
                                 n += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return n;
                         });

// Every embedded file is served with its bytes and the type the browser must be given for it,
// named here file by file; index.html is the page at the prefix (the table above).
TEST(gateFiles, everyEmbeddedFileWithItsType) {
    // The types are written out instead of being taken from the server's own data, so a wrong type
    // there can't confirm itself. The loop below covers the other direction: a newly embedded file
    // fails the test until it gets a row.
    const std::pair<std::string_view, std::string_view> files[] = {
        {"lobby.css", "text/css; charset=utf-8"},
        {"lobby.js", "text/javascript; charset=utf-8"},
        {"quarn.svg", "image/svg+xml"},
        {"avatar.webp", "image/webp"},
        {"bus07.webp", "image/webp"},
        {"g35.webp", "image/webp"},
        {"runde.webp", "image/webp"},
        {"solo.webp", "image/webp"},
        {"BarlowCondensed_700Bold_Italic.woff", "font/woff"},
        {"DMMono_400Regular.woff", "font/woff"},
        {"SpaceGrotesk_400Regular.woff", "font/woff"},
        {"SpaceGrotesk_700Bold.woff", "font/woff"},
        {"0.mp3", "audio/mpeg"},
        {"1.mp3", "audio/mpeg"},
        {"3.mp3", "audio/mpeg"},
        {"fonts.txt", "text/plain; charset=utf-8"},
    };
    // The table names the whole set.
    for (const lobby::mediaFile& f : lobby::mediaFiles())
        EXPECT_TRUE(f.name == "index.html" ||
                    std::ranges::any_of(files, [&](const auto& e) { return e.first == f.name; }))
            << f.name << " is embedded but has no row here";

    served s;
    // All files are fetched over this one connection, so each answer must also end exactly where
    // its length says for the next one to be read properly.
    client c(s.port());
    for (const auto& [name, type] : files) {
        SCOPED_TRACE(std::string(name));
        const lobby::mediaFile* f = lobby::findMedia(name);
        ASSERT_TRUE(f) << "not embedded";
        ASSERT_TRUE(c.send(fill("GET {P}" + std::string(name) + " HTTP/1.1\r\n" HOST "\r\n", s)));
        const auto a = c.read();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->result_int(), 200u);
        EXPECT_EQ(header(*a, "Content-Type"), type);
        EXPECT_EQ(header(*a, "Accept-Ranges"), "bytes");
        // Compared inside EXPECT_TRUE so that a difference does not print whole images or fonts
        // into the test output.
        EXPECT_TRUE(a->body() == f->data) << "the bytes differ";
        expectSecurityHeaders(*a, true);
    }
}

// The page's script sends the command header with the value the gate accepts: both come from
// the one build setting.
TEST(gateFiles, pageSendsTheGatesCommandHeader) {
    const lobby::mediaFile* js = lobby::findMedia("lobby.js");
    ASSERT_TRUE(js);
    const std::string_view text = js->data;
    const std::size_t name = text.find("X-Quarn");
    ASSERT_NE(name, std::string_view::npos);
    // X-Quarn has 7 characters, so name + 7 is the quote that closes it and the search starts one
    // further. In 'X-Quarn': 'v' it therefore stops at the quote that opens the value.
    const std::size_t open = text.find_first_of("'\"`", name + 8); // past the name's own quote
    ASSERT_NE(open, std::string_view::npos);
    // Looks for the same kind of quote that opened the value, so one of the other two kinds inside
    // it would not end it early.
    const std::size_t close = text.find(text[open], open + 1);
    ASSERT_NE(close, std::string_view::npos);
    EXPECT_EQ(text.substr(open + 1, close - open - 1), xQuarn);
}

// Byte ranges over raw sockets (both builds; curl covers more on Linux).
TEST(gateRanges, singleAndUnsatisfiable) {
    served s;
    const lobby::mediaFile* f = lobby::findMedia("lobby.js");
    ASSERT_TRUE(f);
    const std::string n = std::to_string(f->data.size());
    client c(s.port());

    // Both ends are inclusive: bytes 3 to 9 are 7 bytes, which the comparison below takes as
    // substr(3, 7).
    ASSERT_TRUE(c.send(fill("GET {P}lobby.js HTTP/1.1\r\n" HOST "Range: bytes=3-9\r\n\r\n", s)));
    auto a = c.read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->result_int(), 206u);
    EXPECT_EQ(a->body(), f->data.substr(3, 7));
    EXPECT_EQ(header(*a, "Content-Range"), "bytes 3-9/" + n);
    EXPECT_EQ(header(*a, "Content-Type"), "text/javascript; charset=utf-8");
    expectSecurityHeaders(*a, true);

    // Positions count from 0, so n is one past the last byte and nothing can be sent. The answer
    // names only the total size, and the connection stays open for the request after it.
    ASSERT_TRUE(
        c.send(fill("GET {P}lobby.js HTTP/1.1\r\n" HOST "Range: bytes=" + n + "-\r\n\r\n", s)));
    a = c.read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->result_int(), 416u);
    EXPECT_EQ(header(*a, "Content-Range"), "bytes */" + n);
    // The 416 answer is checked for the absence of Cache-Control, unlike the 206 before it.
    expectSecurityHeaders(*a, false);

    // An If-Range can never match files without validators: the whole file.
    ASSERT_TRUE(c.send(fill(
        "GET {P}lobby.js HTTP/1.1\r\n" HOST "Range: bytes=3-9\r\nIf-Range: \"x\"\r\n\r\n", s)));
    a = c.read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->result_int(), 200u);
    EXPECT_TRUE(a->body() == f->data);
}

} // namespace
