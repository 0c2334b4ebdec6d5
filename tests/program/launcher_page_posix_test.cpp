// How soon the real launcher answers the page's keep-alive while other local programs load it,
// one kind of load at a time (each alone on the machine, so that the figures are its own): heads
// trickled a byte at a time by a thousand peers, ten thousand connections without the token
// opened and closed by eight threads, and sixty-four peers with the token that ask for answers
// and never read them. The Windows launcher gets the first two under Wine
// (launcher_page_wine.sh).
#include "lobby/media.h"
#include "lobby/server.h"
#include "tests/support/harness_posix.h"
#include "tests/support/load_posix.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

namespace {

using namespace std::chrono_literals;

// One launcher start in a fresh temporary world, with a stand-in browser.
struct world {
    harness::standins s;
    fixtures::tempDir place;
    harness::process p;

    world() { s.recorder("google-chrome"); }

    std::vector<std::string> env() const {
        return harness::launcherEnv(
            s.bin, {"XDG_CACHE_HOME=" + (place / "cache"), "HOME=" + place.path()});
    }
    std::optional<harness::lobbyAddress> address() {
        if (!harness::waitUntil([&] { return !s.calls("google-chrome").empty() || !p.running(); },
                                30s))
            return std::nullopt;
        const auto calls = s.calls("google-chrome");
        if (calls.empty() || calls[0].empty() || !calls[0][0].starts_with("--app="))
            return std::nullopt;
        return harness::parseAddress(calls[0][0].substr(6));
    }
};

// Raises this test's own descriptor limit: a thousand peers need their sockets.
void raiseOwnLimit() {
    rlimit r{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &r), 0);
    r.rlim_cur = r.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &r), 0);
    if (r.rlim_cur != RLIM_INFINITY && r.rlim_cur < 2048)
        GTEST_SKIP() << "needs 2048 descriptors, the hard limit is " << r.rlim_cur;
}

// Sixteen GETs of the largest page file, in one text.
std::string sixteenGetsOfTheLargest(const harness::lobbyAddress& a) {
    const auto files = lobby::mediaFiles();
    const auto& big =
        *std::max_element(files.begin(), files.end(), [](const auto& x, const auto& y) {
            return x.data.size() < y.data.size();
        });
    std::string gets;
    for (int i = 0; i < 16; ++i)
        gets += "GET /" + a.token + "/" + std::string(big.name) + " HTTP/1.1\r\nHost: " + a.host +
                "\r\n\r\n";
    return gets;
}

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
// answered every time, with p99 under 100 ms, and the launcher's threads within the cap and 8
// more. The page's requests come far more often than its 15 s, for figures worth the name; under
// the trickled heads they are far enough apart that its connection is mostly cut off between
// two (as it would be between two keep-alives), so most go out on a new connection.
TEST(LauncherLoad, PageAnsweredPromptlyUnderLoad) {
    raiseOwnLimit();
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
         .start = {}, // needs the lobby address's token: made below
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
        std::shared_ptr<void> running;
        if (l.start) {
            running = l.start(a, ready);
        } else {
            auto u = std::make_shared<load::unreadPeers>(a, 64, sixteenGetsOfTheLargest(*address));
            // Two seconds after they have all asked (and stopped reading, never having begun).
            auto since = std::make_shared<std::optional<harness::clock::time_point>>();
            ready = [u, since] {
                if (!*since && u->ready()) *since = harness::clock::now();
                return *since && harness::clock::now() - **since > 2s;
            };
            running = u;
        }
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
        EXPECT_GE(f.ms.size(), 20u) << "too few answers to judge";
        EXPECT_LT(f.quantile(0.99), 100.0);
        EXPECT_LE(f.mostThreads, static_cast<int>(lobby::server::maxConnections) + 8);
        // After the load the page goes on as before.
        EXPECT_EQ(page.ask("POST", "alive"), 204);
    }
}

} // namespace
