// The loopback server's connection handling with real time: the time-outs (short ones, given
// as settings), commands that take long while the keep-alive goes on, pipelining, answers that
// the peer does not read, closing, and the cap on connections and threads.
#include "lobby/media.h"
#include "tests/lobby/served.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace httptest;
using clock = std::chrono::steady_clock;

#define HOST "Host: {A}\r\n"
#define CMD "Host: {A}\r\nOrigin: http://{A}\r\nX-Quarn: {X}\r\n"

double secondsSince(clock::time_point t0) {
    return std::chrono::duration<double>(clock::now() - t0).count();
}

// Short time limits, so that each time-out shows within well under a second; each is far enough
// from the others that a mix-up of two shows too.
constexpr lobby::serverSettings quick{
    .head = 300ms, .idle = 700ms, .linger = 200ms, .stalled = 300ms};

// The limits the tests without settings of their own run with.
constexpr lobby::serverSettings defaults{};

double seconds(std::chrono::milliseconds d) {
    return std::chrono::duration<double>(d).count();
}

TEST(serverListen, loopbackAddress) {
    served s;
    EXPECT_TRUE(s.address.starts_with("127.0.0.1:")) << s.address;
    EXPECT_GT(s.port(), 0);
}

// The launcher's limits, which listen() takes when it is given none.
TEST(serverSettings, launcherDefaults) {
    const lobby::serverSettings d;
    EXPECT_EQ(d.head, 6s);
    EXPECT_EQ(d.headBytes, 8u * 1024);
    EXPECT_EQ(d.idle, 30s);
    EXPECT_EQ(d.linger, 500ms);
    EXPECT_EQ(d.stalled, 1s);
    EXPECT_EQ(d.cap, 64u);
    EXPECT_EQ(d.spareThreads, 4u);
    EXPECT_EQ(d.freeThreads, 16u);
}

// A head trickled one byte every 50 ms is cut off when the time for the head is over, counted
// from the connection's start (not from the last byte).
TEST(serverTimeouts, trickledHeadIsCutOffAtTheHeadTime) {
    served s(quick);
    client c(s.port());
    const std::string head = fill("GET {P} HTTP/1.1\r\n" HOST "\r\n", s);
    const auto t0 = clock::now();
    bool closed = false;
    for (std::size_t i = 0; i < head.size() && !closed; ++i) {
        if (!c.send(head.substr(i, 1))) break;
        closed = c.closedWithin(50ms);
    }
    if (!closed) closed = c.closedWithin(1s);
    const double took = secondsSince(t0);
    EXPECT_TRUE(closed) << "still open after " << took << " s";
    EXPECT_GE(took, seconds(quick.head) - 0.01);
    EXPECT_LT(took, seconds(quick.head) + 0.3);
}

// A fresh connection that sends nothing has the same time for its first head.
TEST(serverTimeouts, silentConnectionIsClosedAtTheHeadTime) {
    served s(quick);
    client c(s.port());
    const auto t0 = clock::now();
    EXPECT_TRUE(c.closedWithin(3s));
    const double took = secondsSince(t0);
    EXPECT_GE(took, seconds(quick.head) - 0.01);
    EXPECT_LT(took, seconds(quick.head) + 0.3);
}

// A kept-alive connection waits the idle time for the next request, then closes.
TEST(serverTimeouts, idleKeptAliveConnectionIsClosedAtTheIdleTime) {
    served s(quick);
    client c(s.port());
    ASSERT_TRUE(c.send(fill("POST {P}alive HTTP/1.1\r\n" CMD "\r\n", s)));
    const auto a = c.read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->result_int(), 204u);
    const auto t0 = clock::now();
    EXPECT_TRUE(c.closedWithin(3s));
    const double took = secondsSince(t0);
    EXPECT_GE(took, seconds(quick.idle) - 0.01);
    EXPECT_LT(took, seconds(quick.idle) + 0.3);
}

// The idle wait is for the next request only: a request that arrives after more quiet than the
// head's time is still served, and its head then has the head's time from its first byte.
TEST(serverTimeouts, idleWaitIsLongerThanTheHeadTime) {
    served s(quick);
    client c(s.port());
    ASSERT_TRUE(c.send(fill("GET {P} HTTP/1.1\r\n" HOST "\r\n", s)));
    ASSERT_TRUE(c.read());
    EXPECT_FALSE(c.closedWithin(quick.head + 200ms));
    const std::string head = fill("GET {P} HTTP/1.1\r\n" HOST "\r\n", s);
    ASSERT_TRUE(c.send(head.substr(0, 5)));
    EXPECT_FALSE(c.closedWithin(quick.head - 100ms)) << "the head's time began before its byte";
    ASSERT_TRUE(c.send(head.substr(5)));
    const auto a = c.read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->result_int(), 200u);
}

// After an answer that ends the connection (a refused body), the server reads what the peer
// still sends for the linger time, then the connection is over, also when the peer
// neither sends nor closes.
TEST(serverTimeouts, closingAnswerLingersForTheLingerTime) {
    served s(quick);
    client c(s.port());
    ASSERT_TRUE(c.send(fill("POST {P}check HTTP/1.1\r\n" CMD "Content-Length: 3\r\n\r\nabc", s)));
    const auto a = c.read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->result_int(), 403u);
    const auto t0 = clock::now();
    EXPECT_TRUE(c.closedWithin(1s)) << "our side was not shut at once";
    while (s.srv->connections() > 0 && secondsSince(t0) < 3)
        std::this_thread::sleep_for(2ms);
    const double took = secondsSince(t0);
    EXPECT_EQ(s.srv->connections(), 0u) << "the linger has no end";
    EXPECT_GE(took, seconds(quick.linger) - 0.05);
    EXPECT_LT(took, seconds(quick.linger) + 0.3);
}

TEST(serverPipelining, twoRequestsInOneWrite) {
    served s;
    client c(s.port());
    ASSERT_TRUE(c.send(fill("GET {P}lobby.js HTTP/1.1\r\n" HOST "\r\n"
                            "POST {P}alive HTTP/1.1\r\n" CMD "\r\n",
                            s)));
    const auto first = c.read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->result_int(), 200u);
    const auto second = c.read();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->result_int(), 204u);
}

// A gate for the lobby's function values: the call says it has entered, then waits until
// the test lets it go (at the latest when the test ends, before the lobby goes).
class hold {
  public:
    void enter() {
        entered_.count_down();
        release_.wait();
    }
    void waitEntered() { entered_.wait(); }
    void letGo() {
        if (!released_.exchange(true)) release_.count_down();
    }

  private:
    std::latch entered_{1}, release_{1};
    std::atomic<bool> released_{false};
};

// A lobby with a game beside the launcher, whose game start and file picker block.
struct blocking {
    served s;
    hold h;
    blocking() {
        fixtures::writeGame(s.tmp / "Quarn-Pellmar.exe", {5, 8, 1});
        s.l.start = [this](const std::string&) {
            h.enter();
            return std::error_code();
        };
        s.l.pick = [this] {
            h.enter();
            return std::string(); // the player cancelled
        };
    }
    ~blocking() {
        h.letGo();
        s.stop();
    }
};

// While "play" waits inside act, its connection stays open and the keep-alive is answered on
// another; the command's answer comes when the start returns.
TEST(serverCommands, keepAliveAnsweredWhilePlayBlocks) {
    blocking b;
    client player(b.s.port());
    ASSERT_TRUE(player.send(fill("POST {P}play HTTP/1.1\r\n" CMD "\r\n", b.s)));
    b.h.waitEntered();

    client page(b.s.port());
    for (int i = 0; i < 3; ++i) {
        b.s.l.last = 0;
        ASSERT_TRUE(page.send(fill("POST {P}alive HTTP/1.1\r\n" CMD "\r\n", b.s)));
        const auto a = page.read();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->result_int(), 204u);
        EXPECT_NE(b.s.l.last.load(), 0);
    }
    ASSERT_TRUE(page.send(fill("POST {P}check HTTP/1.1\r\n" CMD "\r\n", b.s)));
    const auto busy = page.read();
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->body(), "{\"code\":\"busy\"}\n");

    EXPECT_FALSE(player.closedWithin(500ms)) << "the blocked command lost its connection";
    b.h.letGo();
    const auto played = player.read();
    ASSERT_TRUE(played);
    EXPECT_EQ(played->result_int(), 200u);
    EXPECT_EQ(played->body(), "{\"version\":\"5.8.1\",\"code\":\"started\"}\n");
}

// An import holds the lock through its file picker; the keep-alive answers meanwhile.
TEST(serverCommands, keepAliveAnsweredWhileImportPicks) {
    blocking b;
    client importer(b.s.port());
    ASSERT_TRUE(importer.send(fill("POST {P}import HTTP/1.1\r\n" CMD "\r\n", b.s)));
    b.h.waitEntered();
    EXPECT_TRUE(b.s.l.mu.held());

    client page(b.s.port());
    ASSERT_TRUE(page.send(fill("POST {P}alive HTTP/1.1\r\n" CMD "\r\n", b.s)));
    const auto a = page.read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->result_int(), 204u);

    b.h.letGo();
    const auto imported = importer.read();
    ASSERT_TRUE(imported);
    EXPECT_EQ(imported->body(), "{\"version\":\"5.8.1\",\"code\":\"cancel\"}\n");
}

// close() cuts off every connection at once and returns without waiting for a blocked act.
TEST(serverClose, returnsPromptlyWhileActBlocks) {
    blocking b;
    client player(b.s.port());
    ASSERT_TRUE(player.send(fill("POST {P}play HTTP/1.1\r\n" CMD "\r\n", b.s)));
    b.h.waitEntered();
    client idle(b.s.port());
    ASSERT_TRUE(idle.send(fill("GET {P} HTTP/1.1\r\n" HOST "\r\n", b.s)));
    ASSERT_TRUE(idle.read());
    client fresh(b.s.port());

    auto closing = std::async(std::launch::async, [&] { b.s.srv->close(); });
    EXPECT_EQ(closing.wait_for(5s), std::future_status::ready) << "close() waited";
    EXPECT_TRUE(player.closedWithin(3s));
    EXPECT_TRUE(idle.closedWithin(3s));
    EXPECT_TRUE(fresh.closedWithin(3s));
    b.s.thread.join(); // serve() has returned
    // Every connection thread has ended with it, but the one inside act.
    EXPECT_EQ(b.s.srv->connections(), 1u) << "a connection outside act outlived serve()";
    EXPECT_EQ(b.s.srv->threads(), 1u) << "a thread outside act outlived serve()";

    // Nothing is accepted any more.
    EXPECT_THROW(client late(b.s.port()), std::system_error);

    closing.get();
}

// Closing while many connections are busy: every client is cut off, every connection thread
// ends, and nothing is touched after it is gone (the sanitizers watch this).
TEST(serverClose, whileConnectionsAreBusy) {
    served s;
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i) {
        clients.emplace_back([&] {
            try {
                while (true) {
                    client c(s.port());
                    for (int k = 0; k < 20; ++k) {
                        if (!c.send(fill("GET {P}lobby.js HTTP/1.1\r\n" HOST "\r\n"
                                         "POST {P}alive HTTP/1.1\r\n" CMD "\r\n",
                                         s)))
                            return;
                        if (!c.read() || !c.read()) return;
                        ++answered;
                    }
                }
            } catch (const std::system_error&) {
                // connecting failed: the listener is gone
            }
        });
    }
    for (int i = 0; i < 10000 && answered < 200; ++i)
        std::this_thread::sleep_for(1ms);
    EXPECT_GE(answered, 200);
    s.srv->close();
    for (auto& t : clients)
        t.join();
    s.thread.join();
    for (int i = 0; i < 2000 && s.srv->connections() > 0; ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(s.srv->connections(), 0u);
}

TEST(serverClose, beforeServeAndTwice) {
    auto s = lobby::server::listen();
    ASSERT_TRUE(s);
    (*s)->close();
    (*s)->close();
    lobby::lobby l;
    (*s)->serve(l.handler((*s)->address(), std::string(token))); // returns at once
    EXPECT_EQ((*s)->connections(), 0u);
}

} // namespace

namespace {

// Beyond the cap, each newcomer takes the place of the connection that has waited longest for
// its request's head; a kept-alive one, which has shown the token, goes only when no head is
// left to cut. A connection inside act is never taken, and the page's next request always gets
// in. (Silent connections wait for their head, so all of this happens well within 6 s.)
TEST(serverCap, newcomersTakeThePlaceOfTheLongestWaiting) {
    constexpr std::size_t cap = defaults.cap;
    blocking b;
    client importer(b.s.port());
    ASSERT_TRUE(importer.send(fill("POST {P}import HTTP/1.1\r\n" CMD "\r\n", b.s)));
    b.h.waitEntered();
    client page(b.s.port());
    ASSERT_TRUE(page.send(fill("POST {P}alive HTTP/1.1\r\n" CMD "\r\n", b.s)));
    ASSERT_TRUE(page.read()); // now idle: waiting for its next request

    // Room for cap - 2 more; the 12 after them close the 12 oldest silent ones, in that order,
    // and not the page's idle connection, older as it is.
    std::vector<std::unique_ptr<client>> silent;
    for (std::size_t i = 0; i < cap + 10; ++i)
        silent.push_back(std::make_unique<client>(b.s.port()));
    for (std::size_t i = 0; i < 12; ++i)
        EXPECT_TRUE(silent[i]->closedWithin(3s)) << "silent connection " << i;
    for (std::size_t i = cap + 7; i < cap + 10; ++i)
        EXPECT_FALSE(silent[i]->closedWithin(100ms)) << "silent connection " << i;
    EXPECT_FALSE(page.closedWithin(100ms)) << "the idle page connection was cut off";

    // The page asks again on its connection and is answered; the import still waits.
    ASSERT_TRUE(page.send(fill("POST {P}alive HTTP/1.1\r\n" CMD "\r\n", b.s)));
    const auto again = page.read();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->result_int(), 204u);
    EXPECT_FALSE(importer.closedWithin(100ms)) << "a command inside act lost its connection";

    // Silent ones gone, idle ones are next: a newcomer takes the page's place, and the page
    // comes back on a new connection, which takes the place of the newcomer, still silent.
    silent.clear();
    for (int i = 0; i < 200 && b.s.srv->connections() > 2; ++i)
        std::this_thread::sleep_for(10ms);
    std::vector<std::unique_ptr<client>> idle;
    for (std::size_t i = 0; i < cap - 2; ++i) {
        idle.push_back(std::make_unique<client>(b.s.port()));
        ASSERT_TRUE(idle.back()->send(fill("POST {P}alive HTTP/1.1\r\n" CMD "\r\n", b.s)));
        ASSERT_TRUE(idle.back()->read());
    }
    client newcomer(b.s.port());
    EXPECT_TRUE(page.closedWithin(3s)) << "the longest idle connection was kept";
    const auto back = ask(b.s, "GET {P} HTTP/1.1\r\n" HOST "\r\n");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->result_int(), 200u);
    EXPECT_TRUE(newcomer.closedWithin(3s)) << "the page came back in place of a kept-alive one";
    for (const auto& c : idle)
        EXPECT_FALSE(c->closedWithin(1ms)) << "a younger idle connection was cut off";
    EXPECT_LE(b.s.srv->connections(), cap);

    b.h.letGo();
    const auto imported = importer.read();
    ASSERT_TRUE(imported);
    EXPECT_EQ(imported->body(), "{\"version\":\"5.8.1\",\"code\":\"cancel\"}\n");
}

// A peer without the token is answered and closed; the same refusal inside the token folder
// (a wrong method) keeps its connection.
TEST(serverCap, refusedPeersAreNotKeptAlive) {
    served s;
    struct row {
        const char* name;
        const char* request;
        unsigned status;
        bool closes;
    };
    const row rows[] = {
        {.name = "wrong host",
         .request = "GET {P} HTTP/1.1\r\nHost: localhost:{N}\r\n\r\n",
         .status = 404,
         .closes = true},
        {.name = "outside the folder",
         .request = "POST /alive HTTP/1.1\r\n" CMD "\r\n",
         .status = 404,
         .closes = true},
        {.name = "inside the folder, wrong method",
         .request = "PUT {P}alive HTTP/1.1\r\n" CMD "\r\n",
         .status = 403,
         .closes = false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        client c(s.port());
        ASSERT_TRUE(c.send(fill(r.request, s)));
        const auto a = c.read();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->result_int(), r.status);
        EXPECT_EQ(header(*a, "Connection"), r.closes ? "close" : "(none)");
        if (r.closes) {
            EXPECT_TRUE(c.closedWithin(3s));
        } else {
            EXPECT_FALSE(c.closedWithin(300ms));
        }
    }
}

// The largest file of the page: its samples are what a peer would ask for to fill the buffers.
const lobby::mediaFile& largest() {
    const auto files = lobby::mediaFiles();
    return *std::max_element(files.begin(), files.end(), [](const auto& a, const auto& b) {
        return a.data.size() < b.data.size();
    });
}

// Sixteen GETs of the largest file in one write, whose answers the client does not read.
std::string sixteenGets(const served& s) {
    std::string one =
        fill("GET {P}" + std::string(largest().name) + " HTTP/1.1\r\n" HOST "\r\n", s);
    std::string out;
    for (int i = 0; i < 16; ++i)
        out += one;
    return out;
}

// Writing an answer has no deadline: a peer that takes none of its answers for a while, and
// then all of them, gets them all; below the cap nobody cuts it off for being slow.
TEST(serverWriting, aSlowReaderBelowTheCapIsNeverCutOff) {
    served s(quick);
    client slow(s.port());
    ASSERT_TRUE(slow.send(sixteenGets(s)));
    std::this_thread::sleep_for(quick.stalled * 3 + quick.idle);
    EXPECT_EQ(s.srv->connections(), 1u);
    for (int i = 0; i < 16; ++i) {
        SCOPED_TRACE(i);
        const auto a = slow.read();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->result_int(), 200u);
        EXPECT_EQ(a->body().size(), largest().data.size());
    }
}

// A peer that asks for sixteen answers in one write and reads none; its receive buffer is
// small, so that less of the answers fits into the buffers on the way.
struct unreadPeer {
    client c;
    unreadPeer(std::uint16_t port, const std::string& gets)
        : c(port, {.receiveBuffer = 16 * 1024}) {
        EXPECT_TRUE(c.send(gets));
    }
};

// Fills the cap with unread peers; the time for their answers to stall is left to the caller.
std::vector<std::unique_ptr<unreadPeer>> stalledWriters(const served& s) {
    std::vector<std::unique_ptr<unreadPeer>> writers;
    const std::string gets = sixteenGets(s);
    for (std::size_t i = 0; i < defaults.cap; ++i)
        writers.push_back(std::make_unique<unreadPeer>(s.port(), gets));
    return writers;
}

// At the cap, with every connection writing to a peer that has taken nothing for the stall
// time, a newcomer takes the place of one of them (and only one); the others write on.
TEST(serverCap, aStalledWriterMakesRoomAtTheCap) {
    served s(quick);
    const auto writers = stalledWriters(s);
    std::this_thread::sleep_for(quick.stalled + 500ms);
    ASSERT_EQ(s.srv->connections(), defaults.cap);

    const auto t0 = clock::now();
    const auto page = ask(s, "GET {P} HTTP/1.1\r\n" HOST "Connection: close\r\n\r\n");
    std::printf("the newcomer was answered after %.1f ms\n", secondsSince(t0) * 1000);
    ASSERT_TRUE(page) << "the newcomer found no place";
    EXPECT_EQ(page->result_int(), 200u);
    for (int i = 0; i < 300 && s.srv->connections() != defaults.cap - 1; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(s.srv->connections(), defaults.cap - 1) << "not exactly one writer gave up its place";
}

// Writers whose peers took bytes more recently than the stall time keep their places: with
// every connection writing, a newcomer finds none and is closed unanswered, as when every one
// is inside the gate.
TEST(serverCap, writersStalledForLessThanTheStallTimeKeepTheirPlaces) {
    lobby::serverSettings patient = quick;
    patient.stalled = 20s;
    served s(patient);
    const auto writers = stalledWriters(s);
    std::this_thread::sleep_for(quick.stalled + 500ms);
    ASSERT_EQ(s.srv->connections(), defaults.cap);
    EXPECT_FALSE(ask(s, "GET {P} HTTP/1.1\r\n" HOST "Connection: close\r\n\r\n"))
        << "a writer was cut off before its stall time";
    EXPECT_EQ(s.srv->connections(), defaults.cap);
}

// Many newcomers at once, far beyond the cap, from several threads for a while: each cuts off
// an earlier one, whose thread is free again at once, so the connection threads never pass the
// cap and its spares; once the flood is over the page gets in.
TEST(serverCap, threadsStayWithinTheCapAndItsSpares) {
    served s;
    std::atomic<bool> flooding{true};
    std::atomic<int> opened{0};
    std::vector<std::thread> floods;
    for (int k = 0; k < 4; ++k) {
        floods.emplace_back([&] {
            // Each holds its last hundred connections, all silent, and opens about 500 a
            // second: no faster than the server accepts, so the newcomers find the cap.
            std::vector<std::unique_ptr<client>> held;
            while (flooding) {
                try {
                    held.push_back(std::make_unique<client>(s.port()));
                    ++opened;
                } catch (const std::system_error&) {
                }
                if (held.size() > 100) held.erase(held.begin());
                std::this_thread::sleep_for(2ms);
            }
        });
    }
    std::size_t most = 0, mostThreads = 0;
    const auto t0 = clock::now();
    while (secondsSince(t0) < 1.5) {
        most = std::max(most, s.srv->connections());
        mostThreads = std::max(mostThreads, s.srv->threads());
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    flooding = false;
    for (auto& t : floods)
        t.join();
    std::printf("%d connections opened in %.2f s; at most %zu connections, %zu threads\n",
                opened.load(), secondsSince(t0), most, mostThreads);
    EXPECT_GE(most, defaults.cap) << "the flood never reached the cap";
    EXPECT_LE(mostThreads, defaults.cap + defaults.spareThreads);
    const auto page = ask(s, "GET {P} HTTP/1.1\r\n" HOST "\r\n");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->result_int(), 200u);
}

} // namespace

namespace {

// A hook that holds its thread at the first call only, until the test lets it go (at the latest
// after a few seconds, so that a fault never hangs the suite): it says it has been reached, and
// the test makes the other side of the race happen meanwhile.
class firstCall {
  public:
    // The hook's body.
    void operator()() {
        if (called_.exchange(true)) return;
        reached_.set_value();
        (void)goOn_.wait_for(5s);
    }
    bool reached(std::chrono::milliseconds within = 3s) {
        return reachedAt_.wait_for(within) == std::future_status::ready;
    }
    void letGo() {
        if (!letGo_.exchange(true)) release_.set_value();
    }
    ~firstCall() { letGo(); }

  private:
    std::atomic<bool> called_{false}, letGo_{false};
    std::promise<void> reached_, release_;
    std::future<void> reachedAt_ = reached_.get_future();
    std::shared_future<void> goOn_ = release_.get_future().share();
};

// One thread in all (a cap of one and no spares), so that every connection after the first is
// served by the thread of the one before.
constexpr lobby::serverSettings oneThread{
    .head = 3s, .idle = 3s, .cap = 1, .spareThreads = 0, .freeThreads = 1};

// Waits until the server holds n connections.
void waitForConnections(const served& s, std::size_t n) {
    for (int i = 0; i < 3000 && s.srv->connections() != n; ++i)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(s.srv->connections(), n);
}

// A connection cut off for a newcomer leaves its thread's wake-up set; the thread takes it back
// once that connection has ended, so its next connection waits as long as it needs: here for a
// request that comes only after a while, twice on one kept-alive connection.
TEST(serverRaces, aThreadsNextConnectionStartsWithNoWakeUpPending) {
    served s(oneThread);
    client first(s.port());
    waitForConnections(s, 1);
    client next(s.port()); // takes the place of the first, silent one, on its thread
    EXPECT_TRUE(first.closedWithin(2s));
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        std::this_thread::sleep_for(200ms); // so that the request is waited for
        ASSERT_TRUE(next.send(fill("GET {P} HTTP/1.1\r\n" HOST "\r\n", s)));
        const auto a = next.read(false, 2s);
        ASSERT_TRUE(a) << "the connection after a cut-off was cut off at its first wait";
        EXPECT_EQ(a->result_int(), 200u);
    }
}

// The thread of a connection cut off takes its wake-up back where that connection ends, with the
// registry's lock held. A cut-off of the thread's next connection that comes just then (held
// open by the hook) still ends that connection at once: taken back later, where the next
// connection begins, it would be lost, and the connection would stay until its head time.
TEST(serverRaces, aCutOffWhileItsThreadTakesBackAWakeUpIsNotLost) {
    firstCall takingBack;
    served s(oneThread, {.takingBack = std::ref(takingBack)});
    client first(s.port());
    waitForConnections(s, 1);
    client second(s.port()); // cuts off the first; waits for the one thread
    ASSERT_TRUE(takingBack.reached()) << "the first connection's thread never took a wake-up back";
    client third(s.port()); // at the cap, it cuts the second off as soon as the serve thread can
    ASSERT_TRUE(third.send(fill("GET {P} HTTP/1.1\r\n" HOST "Connection: close\r\n\r\n", s)));
    std::this_thread::sleep_for(300ms);
    takingBack.letGo();
    EXPECT_TRUE(second.closedWithin(1s)) << "its cut-off was lost: it stayed for its head time";
    const auto a = third.read(false, 1s);
    ASSERT_TRUE(a) << "the newcomer waited for the thread of a connection that was not ending";
    EXPECT_EQ(a->result_int(), 200u);
}

// A request whose connection is cut off just as its head is complete (the hook holds it there
// while it happens) never goes into the gate: its command does not run, for a newcomer at the
// cap nor after close().
TEST(serverRaces, aRequestCutOffAsItsHeadCompletesNeverEntersTheGate) {
    struct row {
        const char* name;
        lobby::serverSettings settings;
        // Cuts the connection off, with the hook holding it; an idle connection of the same
        // server beside it.
        void (*cut)(served&, client& idle);
    };
    const row rows[] = {
        {.name = "for a newcomer at the cap",
         .settings = {.cap = 1, .spareThreads = 1},
         .cut =
             [](served& s, client&) {
                 // Admitted at the cap in its place, so answered only once it was cut off.
                 const auto a = ask(s, "GET {P} HTTP/1.1\r\n" HOST "Connection: close\r\n\r\n");
                 ASSERT_TRUE(a);
                 EXPECT_EQ(a->result_int(), 200u);
             }},
        {.name = "at close",
         .settings = {},
         .cut =
             [](served& s, client& idle) {
                 s.srv->close();
                 // The idle one ended: the serve thread's pass over the registry has begun, and
                 // it holds the lock until every connection is cut off.
                 EXPECT_TRUE(idle.closedWithin(3s));
                 (void)s.srv->threads();
             }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::atomic<int> picked{0};
        std::atomic<bool> armed{false};
        served* running = nullptr;
        client* idle = nullptr;
        served s(r.settings, {.headComplete = [&] {
                     if (armed.exchange(false)) r.cut(*running, *idle);
                 }});
        s.l.pick = [&] {
            ++picked;
            return std::string();
        };
        client kept(s.port());
        ASSERT_TRUE(kept.send(fill("POST {P}alive HTTP/1.1\r\n" CMD "\r\n", s)));
        ASSERT_TRUE(kept.read());
        running = &s;
        idle = &kept;
        armed = true;
        client importer(s.port());
        ASSERT_TRUE(importer.send(fill("POST {P}import HTTP/1.1\r\n" CMD "\r\n", s)));
        EXPECT_FALSE(importer.read(false, 3s)) << "the command was answered";
        EXPECT_EQ(picked.load(), 0) << "the command ran after its connection was cut off";
        s.stop();
        EXPECT_EQ(picked.load(), 0) << "the command ran after its connection was cut off";
    }
}

// A head within its size is read; one beyond it is malformed, and the connection closes.
TEST(serverLimits, aHeadBeyondItsSizeIsMalformed) {
    served s({.headBytes = 1024});
    struct row {
        std::size_t pad; // bytes of one header's value
        unsigned status;
    };
    const row rows[] = {{.pad = 800, .status = 200}, {.pad = 1200, .status = 400}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.pad);
        client c(s.port());
        ASSERT_TRUE(c.send(
            fill("GET {P} HTTP/1.1\r\n" HOST "X-Pad: " + std::string(r.pad, 'p') + "\r\n\r\n", s)));
        const auto a = c.read();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->result_int(), r.status);
        if (r.status == 400) {
            EXPECT_TRUE(c.closedWithin(2s));
        }
    }
}

} // namespace
