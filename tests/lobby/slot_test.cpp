// A connection's slot: the phase and moment kept together, who is cut off for a newcomer and in
// which order, and the race between the serve thread's look at the slots and a connection that
// moves on before it is cut off.
#include "lobby/slot.h"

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
    const phase phases[] = {phase::head, phase::idle, phase::busy, phase::writing, phase::closing};
    for (phase p : phases) {
        SCOPED_TRACE(static_cast<int>(p));
        slot s(p, now - 1234567ns);
        EXPECT_EQ(s.see().phase, p);
        EXPECT_EQ(s.see().since, now - 1234567ns);
        ASSERT_TRUE(s.enter(phase::idle, now));
        EXPECT_EQ(s.see().phase, phase::idle);
        EXPECT_EQ(s.see().since, now);
    }
}

TEST(slot, OnceCutStaysCut) {
    slot s(phase::idle, now);
    const slot::look seen = s.see();
    ASSERT_TRUE(s.cutIf(seen));
    EXPECT_EQ(s.see().phase, phase::cut);
    EXPECT_FALSE(s.enter(phase::busy, now)) << "the connection went on after its cut-off";
    EXPECT_EQ(s.see().phase, phase::cut);
    EXPECT_FALSE(s.cutIf(seen)) << "cut off twice for two newcomers";
    EXPECT_FALSE(s.cutIf(s.see()));
    EXPECT_EQ(s.cut(), std::nullopt) << "cut off again at close";
    s.end();
    EXPECT_EQ(s.see().phase, phase::done) << "a connection cut off and then ended";
}

// Done is apart from cut: a connection that ended on its own is never cut off afterwards (at
// close, or for a newcomer) and never moves on.
TEST(slot, DoneIsFinal) {
    const phase phases[] = {phase::head, phase::idle, phase::busy, phase::writing, phase::closing};
    for (phase p : phases) {
        SCOPED_TRACE(static_cast<int>(p));
        slot s(p, now);
        const slot::look seen = s.see();
        s.end();
        EXPECT_EQ(s.see().phase, phase::done);
        EXPECT_FALSE(s.cutIf(seen));
        EXPECT_FALSE(s.cutIf(s.see()));
        EXPECT_EQ(s.cut(), std::nullopt);
        EXPECT_FALSE(s.enter(phase::idle, now));
        EXPECT_EQ(s.see().phase, phase::done);
    }
}

// At close every connection is cut off, also one inside the gate; the phase it was in tells.
TEST(slot, CutAtCloseTakesAnyPhase) {
    const phase phases[] = {phase::head, phase::idle, phase::busy, phase::writing, phase::closing};
    for (phase p : phases) {
        SCOPED_TRACE(static_cast<int>(p));
        slot s(p, now);
        EXPECT_EQ(s.cut(), p);
        EXPECT_EQ(s.see().phase, phase::cut);
        EXPECT_FALSE(s.enter(phase::idle, now));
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
         .slots = {{phase::idle, 1s}, {phase::idle, 3s}, {phase::idle, 2s}},
         .order = {1, 2, 0}},
        {.name = "every head before the kept-alive ones, however young",
         .slots = {{phase::idle, 9s}, {phase::head, 1ms}, {phase::idle, 2s}, {phase::head, 3s}},
         .order = {3, 1, 0, 2}},
        {.name = "closing before waiting, however young",
         .slots = {{phase::idle, 9s}, {phase::closing, 1ms}, {phase::closing, 2ms}},
         .order = {2, 1, 0}},
        {.name = "never one inside the gate, cut off or done",
         .slots = {{phase::busy, 50s}, {phase::cut, 60s}, {phase::done, 70s}, {phase::head, 1ms}},
         .order = {3}},
        {.name = "every one inside the gate: no place",
         .slots = {{phase::busy, 5s}, {phase::busy, 6s}},
         .order = {}},
        {.name = "a stalled writer only after every waiting one",
         .slots = {{phase::writing, 30s}, {phase::idle, 1ms}, {phase::head, 2ms}},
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
        {.name = "the longest idle enters the gate",
         .slots = {{phase::idle, 5s}, {phase::idle, 2s}},
         .moves = 0,
         .to = {phase::busy, 0s},
         .cut = 1},
        {.name = "a head completes into the gate",
         .slots = {{phase::head, 1s}, {phase::idle, 3s}},
         .moves = 0,
         .to = {phase::busy, 0s},
         .cut = 1},
        {.name = "the stalled writer's peer takes bytes",
         .slots = {{phase::writing, 3s}, {phase::writing, 2s}},
         .moves = 0,
         .to = {phase::writing, 0s},
         .cut = 1},
        {.name = "the only candidate enters the gate",
         .slots = {{phase::idle, 3s}, {phase::busy, 9s}},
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
