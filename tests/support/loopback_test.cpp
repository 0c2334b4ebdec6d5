// The tests' loopback client against a peer that sends exact bytes: each way a server may frame
// an answer (a length, chunks, a body up to the end, none for HEAD), pipelined answers, answers
// that come in pieces or are cut short, a connection ended before any answer, and a silent one.
// What the other tests see of the launcher's server is what this client makes of its bytes.
#include "os/socket.h"
#include "os/wait.h"
#include "tests/support/loopback.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// One connection taken from a loopback listener, on which the test plays the server.
struct taken {
    os::tcpSocket s;
    os::connectionWait w = os::connectionWait::make().value(); // makes the socket usable on Windows

    void send(std::string_view bytes) const {
        const os::tcpSocket::piece p{bytes.data(), bytes.size()};
        const auto n = s.send(std::span(&p, 1));
        EXPECT_TRUE(n && *n == bytes.size());
    }
};

struct peer {
    os::tcpSocket listener = os::tcpSocket::listenLoopback().value();
    int port() const { return listener.port().value(); }

    // The connection that a client has just made.
    taken take() {
        for (int i = 0; i < 400; ++i) {
            if (auto c = listener.accept()) {
                taken t{std::move(*c)};
                EXPECT_FALSE(t.w.watch(t.s.handle()));
                return t;
            }
            std::this_thread::sleep_for(5ms);
        }
        ADD_FAILURE() << "no connection came";
        return {};
    }
};

// One answer as a server may send it, and what the client makes of it.
struct answerCase {
    const char* name;
    std::vector<std::string> pieces = {}; // sent 50 ms apart
    bool close = false;                   // the server ends the connection after them
    bool head = false;                    // read as the answer to a HEAD request
    int status = -1;                      // -1: no answer
    std::string body = {};
    std::errc error = {}; // when there is no answer: which error (or {}: any)
};
const answerCase answerCases[] = {
    {.name = "with a length",
     .pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"},
     .status = 200,
     .body = "hello"},
    {.name = "in pieces, the head split",
     .pieces = {"HTTP/1.1 200 OK\r\nConte", "nt-Length: 5\r\n\r\nhe", "llo"},
     .status = 200,
     .body = "hello"},
    {.name = "chunked",
     .pieces = {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"},
     .status = 200,
     .body = "abcde"},
    {.name = "up to the end",
     .pieces = {"HTTP/1.1 200 OK\r\n\r\nall of it"},
     .close = true,
     .status = 200,
     .body = "all of it"},
    {.name = "no content", .pieces = {"HTTP/1.1 204 No Content\r\n\r\n"}, .status = 204},
    {.name = "to a HEAD",
     .pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"},
     .head = true,
     .status = 200},
    {.name = "cut short",
     .pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc"},
     .close = true},
    {.name = "head cut short", .pieces = {"HTTP/1.1 200 OK\r\nContent-"}, .close = true},
    {.name = "ended before any byte", .close = true, .error = std::errc::connection_aborted},
    {.name = "silent", .error = std::errc::timed_out},
};

TEST(loopbackClient, readsEachAnswerAsTheServerFramesIt) {
    for (const answerCase& r : answerCases) {
        SCOPED_TRACE(r.name);
        peer p;
        auto c = loopback::client::connect(p.port());
        ASSERT_TRUE(c) << c.error().message();
        taken server = p.take();
        std::thread serving([&] {
            for (const auto& piece : r.pieces) {
                server.send(piece);
                std::this_thread::sleep_for(50ms);
            }
            if (r.close) server.s.close();
        });
        const auto a = c->read(r.head, 500ms);
        serving.join();
        EXPECT_EQ(loopback::statusOf(a), r.status);
        if (a) {
            EXPECT_EQ(a->body(), r.body);
        } else if (r.error != std::errc{}) {
            EXPECT_EQ(a.error(), r.error) << a.error().message();
        } else {
            EXPECT_NE(a.error(), std::errc::connection_aborted) << "bytes of an answer came";
        }
    }
}

// Answers in one write are read one at a time; bytes that came while waiting for the end stay.
TEST(loopbackClient, pipelinedAnswersAndTheEnd) {
    peer p;
    auto c = loopback::client::connect(p.port());
    ASSERT_TRUE(c);
    taken server = p.take();
    EXPECT_FALSE(c->closedWithin(100ms)) << "nothing was sent yet";
    server.send("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na"
                "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nbc");
    EXPECT_FALSE(c->closedWithin(1s)) << "bytes came first";
    const auto first = c->read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->result_int(), 200u);
    EXPECT_EQ(first->body(), "a");
    server.s.close();
    const auto second = c->read();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->result_int(), 404u);
    EXPECT_EQ(second->body(), "bc");
    EXPECT_TRUE(c->closedWithin(1s));
}

// What the peers of the load tests use: sends and receives that never wait, and the wait for
// any of several connections.
TEST(loopbackClient, rawOperationsOverSeveralConnections) {
    peer p;
    std::vector<loopback::client> cs;
    std::vector<taken> servers;
    for (int i = 0; i < 3; ++i) {
        cs.push_back(loopback::client::connect(p.port()).value());
        servers.push_back(p.take());
    }
    const std::vector<loopback::native> handles{cs[0].handle(), cs[1].handle(), cs[2].handle()};
    EXPECT_EQ(loopback::readable(handles, 50ms), (std::vector<bool>{false, false, false}));
    char buf[16];
    const auto none = cs[1].tryReceive(buf);
    ASSERT_FALSE(none);
    EXPECT_TRUE(os::wouldBlock(none.error())) << none.error().message();

    servers[1].send("xy");
    servers[2].s.close();
    std::vector<bool> marks;
    for (int i = 0; i < 20 && marks != std::vector<bool>{false, true, true}; ++i)
        marks = loopback::readable(handles, 100ms);
    EXPECT_EQ(marks, (std::vector<bool>{false, true, true}));
    const auto got = cs[1].tryReceive(buf);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(buf, *got), "xy");
    const auto end = cs[2].tryReceive(buf);
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, 0u);

    const auto sent = cs[0].trySend("z");
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, 1u);
    char in[4] = {};
    std::expected<std::size_t, std::error_code> r;
    for (int i = 0; i < 100 && !(r = servers[0].s.receive(in, sizeof in)); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(r);
    EXPECT_EQ(std::string(in, *r), "z");
}

// A socket made before it connects (the descriptor tests make theirs before the limit drops);
// a port that nobody listens on refuses.
TEST(loopbackClient, connectsLaterAndIsRefusedWhereNobodyListens) {
    int closedPort = 0;
    {
        peer gone;
        closedPort = gone.port();
    }
    struct row {
        const char* name;
        bool listening;
    };
    for (const row& r : {row{"listening", true}, row{"nobody", false}}) {
        SCOPED_TRACE(r.name);
        peer p;
        auto c = loopback::client::make({.receiveBuffer = 16 * 1024});
        ASSERT_TRUE(c);
        const auto ec = c->connectTo(r.listening ? p.port() : closedPort, 2s);
        EXPECT_EQ(!ec, r.listening) << ec.message();
    }
    EXPECT_THROW(loopback::client{closedPort}, std::system_error);
}

} // namespace
