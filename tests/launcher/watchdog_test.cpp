// The idle watchdog over an injected clock.
#include "launcher/startup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace {

// A clock that moves only when the watchdog pauses; `onPause` may play the part of requests.
struct fakeClock {
    std::int64_t now;
    std::int64_t step;
    std::vector<std::int64_t> checks; // the times at which the watchdog looked
    int pauses = 0;
};

// The watchdog with the program's limit (120 s) unless another is given.
void watch(fakeClock& c, std::atomic<std::int64_t>& last,
           const std::function<void(fakeClock&)>& onPause = {},
           std::chrono::seconds limit = launcher::settings{}.idle) {
    launcher::watchdog(
        last, limit,
        [&] {
            c.checks.push_back(c.now);
            return c.now;
        },
        [&] {
            ++c.pauses;
            c.now += c.step;
            if (onPause) onPause(c);
            ASSERT_LT(c.pauses, 10000) << "the watchdog never stopped";
        });
}

TEST(LauncherWatchdog, RunsAt119StopsAtTheCheckThatSees120) {
    using namespace std::chrono_literals;
    struct row {
        const char* name;
        std::chrono::seconds limit;
        std::int64_t from;
        std::vector<std::int64_t> checks;
    };
    const row rows[] = {
        {.name = "the program's limit",
         .limit = launcher::settings{}.idle,
         .from = 1'000'118,
         .checks = {1'000'118, 1'000'119, 1'000'120}},
        {.name = "a short limit",
         .limit = 3s,
         .from = 1'000'001,
         .checks = {1'000'001, 1'000'002, 1'000'003}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::atomic<std::int64_t> last{1'000'000};
        fakeClock c{r.from, 1, {}};
        watch(c, last, {}, r.limit);
        EXPECT_EQ(c.checks, r.checks);
        EXPECT_EQ(c.pauses, 2);
    }
}

TEST(LauncherWatchdog, FirstCheckAtOnceWithoutAPause) {
    std::atomic<std::int64_t> last{500};
    fakeClock c{500 + 120, 3, {}};
    watch(c, last);
    EXPECT_EQ(c.checks, (std::vector<std::int64_t>{620}));
    EXPECT_EQ(c.pauses, 0);

    fakeClock later{500 + 4000, 3, {}}; // a clock far past the limit stops it too
    watch(later, last);
    EXPECT_EQ(later.pauses, 0);
}

TEST(LauncherWatchdog, ThreeSecondStepsEndBetween120And123) {
    for (std::int64_t offset = 0; offset < 3; ++offset) {
        SCOPED_TRACE(offset);
        std::atomic<std::int64_t> last{10'000};
        fakeClock c{10'000 + offset, 3, {}};
        watch(c, last);
        const std::int64_t idle = c.checks.back() - last.load();
        EXPECT_GE(idle, 120);
        EXPECT_LT(idle, 123);
        EXPECT_LT(c.checks[c.checks.size() - 2] - last.load(), 120);
    }
}

TEST(LauncherWatchdog, ActivityKeepsItRunning) {
    std::atomic<std::int64_t> last{0};
    fakeClock c{0, 3, {}};
    // A keep-alive every 15 seconds for ten minutes, then nothing.
    watch(c, last, [&](fakeClock& k) {
        if (k.now <= 600 && k.now % 15 == 0) last.store(k.now);
    });
    EXPECT_EQ(last.load(), 600);
    EXPECT_GE(c.checks.back(), 720);
    EXPECT_LT(c.checks.back(), 723);
}

// The idle limit and the pause as the program combines them (watchIdle), over a clock kept in
// milliseconds that only the pauses move and that the watchdog reads in whole seconds, as `last`
// holds them. In those seconds the end comes at the first look that sees the whole limit, and
// never sooner: a limit shortened by the pause (117 s for the program's 3 s) would end at a look
// that sees 119 s at most. The request falls at several points of its second, and each pause
// slept is the one of the settings.
TEST(LauncherWatchdog, TheProgramsLimitAndPauseEndAtTheWholeLimit) {
    using namespace std::chrono_literals;
    struct row {
        const char* name;
        launcher::settings limits;
    };
    const row rows[] = {
        {.name = "the program's settings: 120 s, a pause of 3 s", .limits = {}},
        {.name = "a pause of a whole second", .limits = {.idle = 10s, .pause = 1000ms}},
        {.name = "a pause of 2.5 s", .limits = {.idle = 10s, .pause = 2500ms}},
        {.name = "a pause shorter than a second, as in the in-process tests",
         .limits = {.idle = 10s, .pause = 250ms}},
    };
    for (const auto& r : rows) {
        for (const std::int64_t intoItsSecond : {0, 1, 400, 999}) {
            SCOPED_TRACE(testing::Message()
                         << r.name << ", request " << intoItsSecond << " ms into its second");
            std::int64_t ms = 1'000'000'000 + intoItsSecond; // the last request
            std::atomic<std::int64_t> last{ms / 1000};
            std::vector<std::int64_t> looks; // whole seconds after `last`
            std::vector<std::chrono::milliseconds> slept;
            launcher::watchIdle(
                last, r.limits,
                [&] {
                    looks.push_back(ms / 1000 - last.load());
                    return ms / 1000;
                },
                [&](std::chrono::milliseconds d) {
                    slept.push_back(d);
                    ms += d.count();
                    ASSERT_LT(slept.size(), 10000u) << "the watchdog never stopped";
                });
            const std::int64_t limit = r.limits.idle.count();
            ASSERT_GE(looks.size(), 2u);
            EXPECT_GE(looks.back(), limit) << "ended before the whole limit";
            EXPECT_LT(looks[looks.size() - 2], limit) << "went on past a look at the limit";
            for (const auto d : slept)
                EXPECT_EQ(d, r.limits.pause);
        }
    }
}

} // namespace
