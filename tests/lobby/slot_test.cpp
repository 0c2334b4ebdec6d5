// A connection's slot: the phase and moment kept together, who is cut off for a newcomer and in
// which order, and the race between the serve thread's look at the slots and a connection that
// moves on before it is cut off.
#include "lobby/slot.h"

#include "os/invariant.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using lobby::phase;
using lobby::slot;
using lobby::steady;
using namespace std::chrono_literals;

const steady::time_point now = steady::now();

TEST(slot, KeepsPhaseAndMomentTogether) {
    struct row {
        phase from, to;
    };
    const row rows[] = {{phase::head, phase::busy},
                        {phase::kept, phase::head},
                        {phase::busy, phase::writing},
                        {phase::writing, phase::writing},
                        {phase::writing, phase::lingering}};
    for (const row& r : rows) {
        SCOPED_TRACE(static_cast<int>(r.from));
        slot s(r.from, now - 1234567ns);
        EXPECT_EQ(s.see().phase, r.from);
        EXPECT_EQ(s.see().since, now - 1234567ns);
        ASSERT_TRUE(s.enter(r.to, now));
        EXPECT_EQ(s.see().phase, r.to);
        EXPECT_EQ(s.see().since, now);
    }
}

// A move that the table at the enum does not allow ends the process with the broken invariant
// (in debug and sanitizer builds), wherever it is made: by the connection's thread, by its end,
// or by the serve thread's cut.
TEST(slotDeathTest, AMoveTheTableDoesNotAllowFails) {
    if (!os::invariantsChecked) GTEST_SKIP() << "a build without the invariant checks";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct row {
        const char* name;
        phase from;
        void (*move)(slot&);
    };
    const row rows[] = {
        {.name = "into the gate without a head",
         .from = phase::kept,
         .move = [](slot& s) { (void)s.enter(phase::busy, now); }},
        {.name = "kept alive straight from the gate",
         .from = phase::busy,
         .move = [](slot& s) { (void)s.enter(phase::kept, now); }},
        {.name = "a lingering connection reads a head",
         .from = phase::lingering,
         .move = [](slot& s) { (void)s.enter(phase::head, now); }},
        {.name = "ended twice", .from = phase::done, .move = [](slot& s) { (void)s.end(); }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_DEATH(
            {
                slot s(r.from, now);
                r.move(s);
            },
            "invariant broken: a connection's phase moved");
    }
}

TEST(slot, OnceCutStaysCut) {
    slot s(phase::kept, now);
    const slot::look seen = s.see();
    ASSERT_TRUE(s.cutIf(seen));
    EXPECT_EQ(s.see().phase, phase::cut);
    EXPECT_FALSE(s.enter(phase::busy, now)) << "the connection went on after its cut-off";
    EXPECT_EQ(s.see().phase, phase::cut);
    EXPECT_FALSE(s.cutIf(seen)) << "cut off twice for two newcomers";
    EXPECT_FALSE(s.cutIf(s.see()));
    EXPECT_EQ(s.cut(), std::nullopt) << "cut off again at close";
    EXPECT_TRUE(s.end()) << "its cut-off was not reported";
    EXPECT_EQ(s.see().phase, phase::done) << "a connection cut off and then ended";
}

// Done is apart from cut: a connection that ended on its own is never cut off afterwards (at
// close, or for a newcomer) and never moves on.
TEST(slot, DoneIsFinal) {
    const phase phases[] = {phase::head, phase::kept, phase::busy, phase::writing,
                            phase::lingering};
    for (phase p : phases) {
        SCOPED_TRACE(static_cast<int>(p));
        slot s(p, now);
        const slot::look seen = s.see();
        EXPECT_FALSE(s.end()) << "an end of its own reported as a cut-off";
        EXPECT_EQ(s.see().phase, phase::done);
        EXPECT_FALSE(s.cutIf(seen));
        EXPECT_FALSE(s.cutIf(s.see()));
        EXPECT_EQ(s.cut(), std::nullopt);
        EXPECT_FALSE(s.enter(phase::kept, now));
        EXPECT_EQ(s.see().phase, phase::done);
    }
}

// At close every connection is cut off, also one inside the gate; the phase it was in tells.
TEST(slot, CutAtCloseTakesAnyPhase) {
    const phase phases[] = {phase::head, phase::kept, phase::busy, phase::writing,
                            phase::lingering};
    for (phase p : phases) {
        SCOPED_TRACE(static_cast<int>(p));
        slot s(p, now);
        EXPECT_EQ(s.cut(), p);
        EXPECT_EQ(s.see().phase, phase::cut);
        EXPECT_FALSE(s.enter(phase::kept, now));
    }
}

struct entry {
    phase p;
    steady::duration age; // how long ago the phase began
};

std::vector<slot::look> looks(const std::vector<entry>& es) {
    std::vector<slot::look> out;
    for (const entry& e : es)
        out.push_back(slot(e.p, now - e.age).see());
    return out;
}

TEST(slot, EvictionOrder) {
    struct row {
        std::string name;
        std::vector<entry> slots;
        std::vector<std::size_t> order;
    };
    const row rows[] = {
        {.name = "nobody", .slots = {}, .order = {}},
        {.name = "the longest waiting first",
         .slots = {{phase::kept, 1s}, {phase::kept, 3s}, {phase::kept, 2s}},
         .order = {1, 2, 0}},
        {.name = "every head before the kept-alive ones, however young",
         .slots = {{phase::kept, 9s}, {phase::head, 1ms}, {phase::kept, 2s}, {phase::head, 3s}},
         .order = {3, 1, 0, 2}},
        {.name = "lingering before waiting, however young",
         .slots = {{phase::kept, 9s}, {phase::lingering, 1ms}, {phase::lingering, 2ms}},
         .order = {2, 1, 0}},
        {.name = "lingering before heads, however young",
         .slots = {{phase::head, 9s}, {phase::lingering, 1ms}, {phase::kept, 5s}},
         .order = {1, 0, 2}},
        {.name = "never one inside the gate, cut off or done",
         .slots = {{phase::busy, 50s}, {phase::cut, 60s}, {phase::done, 70s}, {phase::head, 1ms}},
         .order = {3}},
        {.name = "every one inside the gate: no place",
         .slots = {{phase::busy, 5s}, {phase::busy, 6s}},
         .order = {}},
        {.name = "a stalled writer only after every waiting one",
         .slots = {{phase::writing, 30s}, {phase::kept, 1ms}, {phase::head, 2ms}},
         .order = {2, 1, 0}},
        {.name = "writers stalled at least the limit, the longest first",
         .slots = {{phase::writing, 1500ms},
                   {phase::writing, 999ms},
                   {phase::writing, 4s},
                   {phase::writing, 1s}},
         .order = {2, 0, 3}},
        {.name = "a writer whose peer takes bytes is never cut off",
         .slots = {{phase::writing, 10ms}, {phase::busy, 5s}},
         .order = {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const auto seen = looks(r.slots);
        EXPECT_EQ(lobby::evictionOrder(seen, now, 1s), r.order);
    }
}

// The serve thread looks at every slot, chooses, and only then cuts off. Between the look and
// the cut a connection may move on: into the gate with the request that just arrived, or, while
// writing, its peer takes bytes. The one seen then is not cut off, and the next in order is.
TEST(slot, AConnectionThatMovedOnAfterTheLookIsNotCutOff) {
    struct row {
        std::string name;
        std::vector<entry> slots;
        std::size_t moves;              // the slot that moves on after the look
        entry to;                       // into this phase, now
        std::optional<std::size_t> cut; // the slot cut off instead
    };
    const row rows[] = {
        {.name = "the longest kept-alive one's next request begins",
         .slots = {{phase::kept, 5s}, {phase::kept, 2s}},
         .moves = 0,
         .to = {phase::head, 0s},
         .cut = 1},
        {.name = "a head completes into the gate",
         .slots = {{phase::head, 1s}, {phase::kept, 3s}},
         .moves = 0,
         .to = {phase::busy, 0s},
         .cut = 1},
        {.name = "the stalled writer's peer takes bytes",
         .slots = {{phase::writing, 3s}, {phase::writing, 2s}},
         .moves = 0,
         .to = {phase::writing, 0s},
         .cut = 1},
        {.name = "the only candidate enters the gate",
         .slots = {{phase::head, 3s}, {phase::busy, 9s}},
         .moves = 0,
         .to = {phase::busy, 0s},
         .cut = std::nullopt},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<std::unique_ptr<slot>> slots;
        std::vector<slot::look> seen;
        for (const entry& e : r.slots) {
            slots.push_back(std::make_unique<slot>(e.p, now - e.age));
            seen.push_back(slots.back()->see());
        }
        const auto order = lobby::evictionOrder(seen, now, 1s);
        ASSERT_FALSE(order.empty());
        ASSERT_TRUE(slots[r.moves]->enter(r.to.p, now - r.to.age)); // after the look

        // As the serve thread tries them: the first in order still as it was seen is cut off.
        std::optional<std::size_t> cut;
        for (const std::size_t i : order)
            if (slots[i]->cutIf(seen[i])) {
                cut = i;
                break;
            }
        EXPECT_EQ(cut, r.cut);
        EXPECT_EQ(slots[r.moves]->see().phase, r.to.p) << "the connection that moved on was cut";
        for (std::size_t i = 0; i < slots.size(); ++i) {
            if (i == r.moves) continue;
            EXPECT_EQ(slots[i]->see().phase, r.cut == i ? phase::cut : r.slots[i].p) << i;
        }
    }
}

} // namespace
