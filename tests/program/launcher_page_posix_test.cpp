// The real launcher answers the page's keep-alive while other local programs load it, one kind
// of load at a time: heads trickled a byte at a time by a thousand peers, ten thousand
// connections without the token opened and closed by eight threads, and sixty-four peers with
// the token that ask for answers and never read them. The Windows launcher gets the first two
// under Wine (launcher_page_wine.sh). How soon it answers is printed here and timed by
// bench/page.sh.
#include "lobby/server.h"
#include "tests/support/harness_posix.h"
#include "tests/support/launched_posix.h"
#include "tests/support/load_posix.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

namespace {

using namespace std::chrono_literals;

using launched::world;

struct pageLoad {
    const char* name;
    // Starts the load on the lobby and gives what keeps it going; true from it once the page's
    // keep-alive is to be timed.
    std::function<std::shared_ptr<void>(const load::lobby&, std::function<bool()>& ready)> start;
    std::chrono::milliseconds every; // between the page's requests
    std::chrono::seconds span;       // of the timing
    bool untilDone;                  // the timing ends with the load (ready turns false)
};

// The page's keep-alive while the launcher (descriptor limit 1024) is under each load in turn:
// answered every time, and the launcher's threads within the cap and 8 more. The page's requests
// come far more often than its 15 s; under the trickled heads they are far enough apart that its
// connection is mostly cut off between two (as it would be between two keep-alives), so most go
// out on a new connection.
TEST(LauncherLoad, PageAnsweredUnderLoad) {
    launched::raiseOwnLimit(2048); // a thousand peers need their sockets
    if (testing::Test::IsSkipped()) return;
    const pageLoad loads[] = {
        {.name = "1000 connections trickle heads one byte every 2 s",
         .start =
             [](const load::lobby& a, std::function<bool()>& ready) {
                 auto t = std::make_shared<load::trickler>(a, 1000, 2s);
                 const auto t0 = harness::clock::now();
                 // Every peer has connected once and the server has cut most of them off.
                 ready = [t, t0] { return harness::clock::now() - t0 > 3s; };
                 return std::shared_ptr<void>(t);
             },
         .every = 250ms,
         .span = 20s,
         .untilDone = false},
        {.name = "10000 connections without the token opened and closed by 8 threads",
         .start =
             [](const load::lobby& a, std::function<bool()>& ready) {
                 auto c = std::make_shared<load::churner>(a, 10000, 8);
                 ready = [c] { return !c->finished(); };
                 return std::shared_ptr<void>(c);
             },
         .every = 20ms,
         .span = 120s,
         .untilDone = true},
        {.name = "64 connections with the token hold unread pipelined answers",
         .start =
             [](const load::lobby& a, std::function<bool()>& ready) {
                 auto u = std::make_shared<load::unreadPeers>(a, 64, load::getsOfTheLargest(a, 16));
                 // Two seconds after they have all asked (and stopped reading, never having
                 // begun).
                 auto since = std::make_shared<std::optional<harness::clock::time_point>>();
                 ready = [u, since] {
                     if (!*since && u->ready()) *since = harness::clock::now();
                     return *since && harness::clock::now() - **since > 2s;
                 };
                 return std::shared_ptr<void>(u);
             },
         .every = 100ms,
         .span = 15s,
         .untilDone = false},
    };
    for (const pageLoad& l : loads) {
        SCOPED_TRACE(l.name);
        world w;
        ASSERT_TRUE(w.p.startLimited(harness::launcherBinary(), w.env(), w.place.path(), 1024, 0));
        const auto address = w.address();
        ASSERT_TRUE(address);
        const load::lobby a{.port = address->port, .host = address->host, .token = address->token};
        load::pageClient page(a);
        ASSERT_EQ(page.ask("GET", ""), 200);

        std::function<bool()> ready;
        std::shared_ptr<void> running = l.start(a, ready);
        if (!l.untilDone) {
            ASSERT_TRUE(harness::waitUntil(ready, 30s)) << "the load did not get going";
        }
        const auto f = load::probe(page, l.every, l.span, w.p.pid(),
                                   l.untilDone ? std::function<bool()>([&] { return !ready(); })
                                               : std::function<bool()>());
        running.reset();
        std::printf("%s: the page's keep-alive %s\n", l.name, f.summary().c_str());
        EXPECT_TRUE(w.p.running()) << "the launcher ended under load";
        EXPECT_EQ(f.failed, 0) << "the page was not answered";
        EXPECT_GE(f.ms.size(), 20u) << "the page was asked too seldom";
        EXPECT_LE(f.mostThreads, static_cast<int>(lobby::serverSettings{}.cap) + 8);
        // After the load the page goes on as before.
        EXPECT_EQ(page.ask("POST", "alive"), 204);
    }
}

} // namespace
