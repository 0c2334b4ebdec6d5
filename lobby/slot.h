// One connection's place in the server, as its own thread and the serve thread share it: the
// phase the connection is in and the moment that phase began, together in one atomic word, and
// the order in which the serve thread tries connections when a newcomer needs a place.
//
// The connection's thread moves its slot from phase to phase; the serve thread cuts a connection
// off only if its slot still holds exactly the word it saw when it chose it, so a connection that
// went into the gate (or, writing, saw its peer take bytes) after the choice is never cut off
// for it. A slot cut off stays cut until its thread is done with the connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace lobby {

using steady = std::chrono::steady_clock;

// A connection's phases and, for each, the phases that may follow it (mayFollow below says the
// same as a table, and every move of a slot is checked against it in debug and sanitizer
// builds). Every phase but cut and done may be followed by cut (the serve thread's, for a
// newcomer or at close), every phase but done by done (its thread is done with the connection);
// only the connection's own thread moves it otherwise.
enum class phase : std::uint8_t {
    // Reading a request's head, since its first byte (or the connection's start).
    // Next: busy (the head is read), writing (a malformed head is answered).
    head,
    // Kept alive after an answer, waiting for the first byte of the next request. Next: head.
    kept,
    // Inside the gate with a request; a command may wait there for long. Never cut off for a
    // newcomer, only at close. Next: writing.
    busy,
    // Writing an answer; the moment is the last time the peer took bytes of it.
    // Next: writing (a new moment), kept, head (the next request is buffered), lingering.
    writing,
    // Its last answer sent and our side shut, reading what the peer still sends for the linger
    // time. Next: none but cut and done.
    lingering,
    // Cut off: its thread ends the connection at its next step. Next: done.
    cut,
    // Over: its thread has closed the socket and lets the connection go. Final.
    done,
};

// Whether a slot in phase `from` may move to `to`: the transitions written at the enum.
constexpr bool mayFollow(phase from, phase to) {
    if (from == phase::done) return false;
    if (to == phase::done) return true;
    if (from == phase::cut) return false;
    if (to == phase::cut) return true;
    switch (from) {
    case phase::head:
        return to == phase::busy || to == phase::writing;
    case phase::kept:
        return to == phase::head;
    case phase::busy:
        return to == phase::writing;
    case phase::writing:
        return to == phase::writing || to == phase::kept || to == phase::head ||
               to == phase::lingering;
    default:
        return false;
    }
}

class slot {
  public:
    // What the serve thread saw of a slot: the phase, its moment, and the word they came from.
    struct look {
        enum phase phase;
        steady::time_point since;
        std::uint64_t word;
    };

    slot(enum phase p, steady::time_point since) : word_(pack(p, since)) {}

    look see() const { return unpack(word_.load()); }

    // On the connection's own thread: the connection is in phase p from `since` on (also a new
    // moment in the same phase). False, and nothing changes, once it was cut off.
    bool enter(enum phase p, steady::time_point since);
    // On the connection's own thread, once its socket is closed: the connection is done. True
    // when it had been cut off (its thread was woken for it, and the wake-up is still set).
    [[nodiscard]] bool end();

    // On the serve thread: cuts the connection off if its slot still holds what `seen` saw.
    bool cutIf(const look& seen);
    // At close: cuts the connection off in whatever phase it is; the phase it was in, or nothing
    // when it was cut off or done already.
    std::optional<enum phase> cut();

  private:
    static std::uint64_t pack(enum phase p, steady::time_point t);
    static look unpack(std::uint64_t w);
    std::atomic<std::uint64_t> word_;
};

// The order in which to try the slots seen for a newcomer's place, the one statement of it:
// those lingering after their last answer, then those reading a request's head, then those kept
// alive and waiting for the next request, each the one that has waited longest first; when none
// of these is left, writers whose peer has taken no byte for at least `stalled`, the longest
// first. Never one that is busy (inside the gate), cut off, done, or writing with a peer that
// took bytes more recently. Only a request in the token folder keeps its connection, so one kept
// alive has shown the token and one reading its head has shown nothing yet; one lingering has
// had its last answer. Indexes into `seen`.
std::vector<std::size_t> evictionOrder(std::span<const slot::look> seen, steady::time_point now,
                                       steady::duration stalled);

} // namespace lobby
