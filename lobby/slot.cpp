// A connection's phase and moment in one word (the steady clock's ticks above three bits of
// phase), changed by compare-and-exchange (but for its end, after which nothing changes it), and
// the order in which to cut off for room.
#include "lobby/slot.h"

#include "os/invariant.h"

#include <algorithm>

namespace lobby {

namespace {

constexpr std::uint64_t phaseBits = 3, phaseMask = (1u << phaseBits) - 1;

// Where a slot stands in evictionOrder (lobby/slot.h); writers, and those never cut off for room,
// come last.
constexpr int writers = 3;
int rank(enum phase p) {
    switch (p) {
    case phase::lingering:
        return 0;
    case phase::head:
        return 1;
    case phase::kept:
        return 2;
    default:
        return writers;
    }
}

// Cut off or done: nothing moves the slot on but its end.
bool over(enum phase p) {
    return p == phase::cut || p == phase::done;
}

void checkMove(enum phase from, enum phase to) {
    os::invariant(mayFollow(from, to), "a connection's phase moved where its table allows none");
}

} // namespace

std::uint64_t slot::pack(enum phase p, steady::time_point t) {
    const auto ticks = static_cast<std::uint64_t>(t.time_since_epoch().count());
    return ticks << phaseBits | static_cast<std::uint64_t>(p);
}

slot::look slot::unpack(std::uint64_t w) {
    const auto ticks = static_cast<steady::rep>(w >> phaseBits);
    return {.phase = static_cast<enum phase>(w & phaseMask),
            .since = steady::time_point(steady::duration(ticks)),
            .word = w};
}

bool slot::enter(enum phase p, steady::time_point since) {
    std::uint64_t w = word_.load();
    const std::uint64_t next = pack(p, since);
    do {
        const enum phase from = unpack(w).phase;
        if (over(from)) return false;
        checkMove(from, p);
    } while (!word_.compare_exchange_weak(w, next));
    return true;
}

bool slot::end() {
    const look was = unpack(word_.load());
    checkMove(was.phase, phase::done);
    // Only the serve thread's cut may come meanwhile; the exchange reports it.
    return unpack(word_.exchange(pack(phase::done, was.since))).phase == phase::cut;
}

bool slot::cutIf(const look& seen) {
    if (over(seen.phase)) return false;
    checkMove(seen.phase, phase::cut);
    std::uint64_t w = seen.word;
    return word_.compare_exchange_strong(w, pack(phase::cut, seen.since));
}

std::optional<enum phase> slot::cut() {
    std::uint64_t w = word_.load();
    look l;
    do {
        l = unpack(w);
        if (over(l.phase)) return std::nullopt;
        checkMove(l.phase, phase::cut);
    } while (!word_.compare_exchange_weak(w, pack(phase::cut, l.since)));
    return l.phase;
}

std::vector<std::size_t> evictionOrder(std::span<const slot::look> seen, steady::time_point now,
                                       steady::duration stalled) {
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        const slot::look& l = seen[i];
        if (rank(l.phase) < writers || (l.phase == phase::writing && now - l.since >= stalled))
            order.push_back(i);
    }
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const int ra = rank(seen[a].phase), rb = rank(seen[b].phase);
        return ra != rb ? ra < rb : seen[a].since < seen[b].since;
    });
    return order;
}

} // namespace lobby
