// Socket waits over real loopback sockets: each way a connection's wait ends (ready, deadline,
// woken), the wake-up from another thread during a wait without deadline, a listener's wait with
// a connection waiting, a socket whose peer does not read, and the rule the callers rely on: after
// an operation that took only part of what was there, the next wait is ready at once.
#include <utility>

#include "os/wait.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;
using os::outcome;
using os::want;

// A connected pair of loopback sockets: ours (watched) and the peer's.
struct pair {
    asio::io_context io;
    tcp::socket ours{io}, peer{io};
    pair() {
        tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        peer.connect(a.local_endpoint());
        a.accept(ours);
        ours.non_blocking(true);
    }
    os::nativeSocket handle() { return static_cast<os::nativeSocket>(ours.native_handle()); }
};

os::connectionWait watch(pair& p) {
    auto w = os::connectionWait::make();
    EXPECT_TRUE(w) << w.error().message();
    EXPECT_FALSE(w->watch(p.handle()));
    return std::move(*w);
}

double msSince(clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(clock::now() - t0).count();
}

// Fills our sending side until a write would block (the peer reads nothing); the bytes sent.
std::size_t fill(tcp::socket& s) {
    std::vector<char> chunk(64 * 1024, 'x');
    boost::system::error_code ec;
    std::size_t sent = 0;
    while (!ec)
        sent += s.write_some(asio::buffer(chunk), ec);
    EXPECT_EQ(ec, asio::error::would_block) << ec.message();
    return sent;
}

TEST(connectionWait, EachWayAWaitEnds) {
    struct row {
        const char* name;
        void (*before)(pair&, os::connectionWait&);
        want w;
        clock::duration deadline; // from the start of the wait; max for none
        outcome expected;
    };
    const auto none = clock::duration::max();
    const row rows[] = {
        {.name = "nothing to read, deadline",
         .before = [](pair&, os::connectionWait&) {},
         .w = want::read,
         .deadline = 150ms,
         .expected = outcome::timedOut},
        {.name = "nothing to read, deadline already past",
         .before = [](pair&, os::connectionWait&) {},
         .w = want::read,
         .deadline = -1ms,
         .expected = outcome::timedOut},
        {.name = "bytes waiting",
         .before = [](pair& p,
                      os::connectionWait&) { asio::write(p.peer, asio::buffer("abc", 3)); },
         .w = want::read,
         .deadline = none,
         .expected = outcome::ready},
        {.name = "bytes waiting, deadline already past",
         .before = [](pair& p,
                      os::connectionWait&) { asio::write(p.peer, asio::buffer("abc", 3)); },
         .w = want::read,
         .deadline = -1ms,
         .expected = outcome::ready},
        {.name = "the peer has closed",
         .before = [](pair& p, os::connectionWait&) { p.peer.close(); },
         .w = want::read,
         .deadline = none,
         .expected = outcome::ready},
        {.name = "no room to write, deadline",
         .before = [](pair& p, os::connectionWait&) { fill(p.ours); },
         .w = want::write,
         .deadline = 150ms,
         .expected = outcome::timedOut},
        {.name = "woken before the wait",
         .before = [](pair&, os::connectionWait& w) { w.wake(); },
         .w = want::read,
         .deadline = none,
         .expected = outcome::woken},
        {.name = "woken before, bytes waiting too",
         .before =
             [](pair& p, os::connectionWait& w) {
                 asio::write(p.peer, asio::buffer("abc", 3));
                 w.wake();
             },
         .w = want::read,
         .deadline = none,
         .expected = outcome::woken},
        {.name = "woken before a write wait, no room",
         .before =
             [](pair& p, os::connectionWait& w) {
                 fill(p.ours);
                 w.wake();
             },
         .w = want::write,
         .deadline = none,
         .expected = outcome::woken},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        pair p;
        os::connectionWait w = watch(p);
        r.before(p, w);
        if (r.expected == outcome::ready) std::this_thread::sleep_for(20ms); // the bytes arrive
        const auto t0 = clock::now();
        const auto deadline = r.deadline == none ? clock::time_point::max() : t0 + r.deadline;
        auto got = w.wait(r.w, deadline);
        // A readiness may be spurious (os/wait.h): where a time-out is expected, one is allowed,
        // and the wait is made again as the callers make it. Woken wins over ready on both
        // systems, also on the first wait for writing (which on Windows changes the events the
        // wait selects).
        if (got && *got == outcome::ready && r.expected == outcome::timedOut)
            got = w.wait(r.w, deadline);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, r.expected);
        if (r.expected == outcome::timedOut) {
            EXPECT_GE(clock::now(), deadline) << "ended before its deadline";
        }
        if (r.expected == outcome::woken) {
            // Woken for good: a second wait ends the same way.
            const auto again = w.wait(r.w, clock::now() + 2s);
            ASSERT_TRUE(again);
            EXPECT_EQ(*again, outcome::woken);
        }
    }
}

// A wake-up taken back ends no wait; the next one does again.
TEST(connectionWait, UnwakeTakesBackEveryWakeSoFar) {
    pair p;
    os::connectionWait w = watch(p);
    w.wake();
    w.wake();
    w.unwake();
    auto got = w.wait(want::read, clock::now() + 100ms);
    if (got && *got == outcome::ready) got = w.wait(want::read, clock::now() + 100ms); // spurious
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, outcome::timedOut);
    w.wake();
    got = w.wait(want::read, clock::now() + 2s);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, outcome::woken);
    w.unwake();
    asio::write(p.peer, asio::buffer("abc", 3));
    got = w.wait(want::read, clock::now() + 2s);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, outcome::ready) << "the socket is watched as before";
    std::array<char, 8> buf;
    EXPECT_EQ(p.ours.read_some(asio::buffer(buf)), 3u);
}

// The wake-up from another thread ends a wait that has no deadline; so do bytes that arrive.
TEST(connectionWait, AnotherThreadEndsAWaitWithoutDeadline) {
    struct row {
        const char* name;
        want w;
        bool full; // our sending side is full
        bool wake; // the other thread wakes (else it sends bytes, or reads ours)
        outcome expected;
    };
    const row rows[] = {
        {.name = "woken while reading",
         .w = want::read,
         .full = false,
         .wake = true,
         .expected = outcome::woken},
        {.name = "bytes arrive while reading",
         .w = want::read,
         .full = false,
         .wake = false,
         .expected = outcome::ready},
        {.name = "woken while writing",
         .w = want::write,
         .full = true,
         .wake = true,
         .expected = outcome::woken},
        {.name = "the peer reads while writing",
         .w = want::write,
         .full = true,
         .wake = false,
         .expected = outcome::ready},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        pair p;
        os::connectionWait w = watch(p);
        const std::size_t sent = r.full ? fill(p.ours) : 0;
        if (r.w == want::write) {
            // A write that would block arms the write event; the wait must not end before.
            const auto quiet = w.wait(want::write, clock::now() + 100ms);
            ASSERT_TRUE(quiet);
            if (*quiet == outcome::ready) { // at most one spurious readiness
                const auto second = w.wait(want::write, clock::now() + 100ms);
                ASSERT_TRUE(second);
                EXPECT_EQ(*second, outcome::timedOut);
            } else {
                EXPECT_EQ(*quiet, outcome::timedOut);
            }
        }
        clock::time_point acted;
        std::thread other([&] {
            std::this_thread::sleep_for(100ms);
            acted = clock::now();
            if (r.wake) {
                w.wake();
            } else if (r.w == want::read) {
                asio::write(p.peer, asio::buffer("abc", 3));
            } else {
                // Everything that was sent: room enough for the sender to be told.
                std::vector<char> sink(sent);
                boost::system::error_code ec;
                asio::read(p.peer, asio::buffer(sink), ec);
            }
        });
        auto waited = std::async(std::launch::async, [&] {
            // A spurious readiness is answered as the callers do: look again.
            for (;;) {
                auto got = w.wait(r.w, clock::time_point::max());
                if (!got || *got != outcome::ready || r.expected == outcome::ready) return got;
            }
        });
        const bool ended = waited.wait_for(10s) == std::future_status::ready;
        if (!ended) w.wake(); // so that the test can go on
        other.join();
        ASSERT_TRUE(ended) << "the wait did not end";
        const auto got = waited.get();
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, r.expected);
        std::printf("%s: ended %.2f ms after the other thread acted\n", r.name, msSince(acted));
    }
}

// After a read that took only part of the bytes, the next wait is ready at once (on Windows the
// read event comes again while bytes are left), and after all were read it waits.
TEST(connectionWait, ReadyAgainWhileBytesAreLeft) {
    pair p;
    os::connectionWait w = watch(p);
    asio::write(p.peer, asio::buffer(std::string(100, 'a')));
    std::this_thread::sleep_for(20ms);
    std::array<char, 40> buf;
    std::size_t total = 0;
    for (int i = 0; i < 3; ++i) {
        const auto got = w.wait(want::read, clock::now() + 2s);
        ASSERT_TRUE(got);
        ASSERT_EQ(*got, outcome::ready) << "after " << total << " bytes";
        total += p.ours.read_some(asio::buffer(buf));
    }
    EXPECT_EQ(total, 100u);
    boost::system::error_code ec;
    p.ours.read_some(asio::buffer(buf), ec);
    EXPECT_EQ(ec, asio::error::would_block);
    // Nothing is left: the wait lasts until its deadline (a spurious readiness at most once).
    auto got = w.wait(want::read, clock::now() + 100ms);
    if (got && *got == outcome::ready) got = w.wait(want::read, clock::now() + 100ms);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, outcome::timedOut);
}

// A listener is ready while a connection waits to be accepted, and ready again for the next.
TEST(listenerWait, ListenerReadyForEachConnection) {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    a.non_blocking(true);
    auto w = os::listenerWait::make(static_cast<os::nativeSocket>(a.native_handle()));
    ASSERT_TRUE(w) << w.error().message();
    const auto quiet = w->wait(clock::now() + 100ms);
    ASSERT_TRUE(quiet);
    EXPECT_EQ(*quiet, outcome::timedOut);

    tcp::socket c1(io), c2(io);
    c1.connect(a.local_endpoint());
    c2.connect(a.local_endpoint());
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const auto got = w->wait(clock::now() + 2s);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, outcome::ready);
        tcp::socket s(io);
        boost::system::error_code ec;
        a.accept(s, ec);
        EXPECT_FALSE(ec) << ec.message();
    }
    std::thread waker([&] {
        std::this_thread::sleep_for(50ms);
        w->wake();
    });
    // As the accept loop does: a readiness with nobody to accept is waited out again.
    auto woken = w->wait(clock::time_point::max());
    for (int i = 0; i < 3 && woken && *woken == outcome::ready; ++i) {
        tcp::socket s(io);
        boost::system::error_code ec;
        a.accept(s, ec);
        EXPECT_EQ(ec, asio::error::would_block) << "nobody else connected";
        woken = w->wait(clock::time_point::max());
    }
    waker.join();
    ASSERT_TRUE(woken);
    EXPECT_EQ(*woken, outcome::woken);
}

// An accept loop as the server's: connections arrive one after another, some while the loop
// waits, some while it accepts; each wait ends for the next one, never at its deadline. (With the
// events of a listener selected onto an event object, Wine 8 let some of these waits run out.)
TEST(listenerWait, AcceptLoopMissesNoArrival) {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    a.non_blocking(true);
    auto w = os::listenerWait::make(static_cast<os::nativeSocket>(a.native_handle()));
    ASSERT_TRUE(w) << w.error().message();
    constexpr int n = 64;
    std::vector<tcp::socket> clients;
    std::thread connecting([&] {
        for (int i = 0; i < n; ++i) {
            clients.emplace_back(io);
            clients.back().connect(a.local_endpoint());
            std::this_thread::sleep_for(std::chrono::microseconds(i % 3 * 700));
        }
    });
    int accepted = 0, ranOut = 0;
    std::vector<tcp::socket> got;
    while (accepted < n && ranOut < 3) {
        tcp::socket s(io);
        boost::system::error_code ec;
        a.accept(s, ec);
        if (!ec) {
            got.push_back(std::move(s));
            ++accepted;
            continue;
        }
        ASSERT_EQ(ec, asio::error::would_block) << ec.message();
        const auto r = w->wait(clock::now() + 2s);
        ASSERT_TRUE(r);
        ranOut += *r == outcome::timedOut;
    }
    connecting.join();
    EXPECT_EQ(accepted, n);
    EXPECT_EQ(ranOut, 0) << "a wait ran out with a connection queued";
}

} // namespace
