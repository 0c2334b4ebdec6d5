// The loopback server. The serve thread accepts on a non-blocking listener and hands each
// connection to a connection thread, which runs the session in order (wait for the next request,
// read its head, judge it, answer, keep alive or close) with plain calls on the non-blocking
// socket (os/socket.h). Every wait is one of os/wait.h: it ends when the socket is ready, at the
// step's deadline, or on a wake-up; nothing wakes up periodically.
//
// Only the connection's thread touches its socket (but for a shut-down at close() of one inside
// the gate). Its phase and the phase's moment are one atomic word (lobby/slot.h): the serve
// thread cuts a connection off only if the word is still what it chose by, and wakes the thread
// at once (connection::cutOff), which ends the connection at its next step or wait. A wake-up
// means that and nothing else: the thread takes it back once that connection has ended, under
// the registry's lock that every cut-off is made under, so the next connection on the thread
// starts without one. Threads are reused from one connection to the next (a thread made anew for
// each connection kept the page waiting for seconds under Wine while slow heads were cut off);
// their life is the enum `life` below. Threads stay within cap + spareThreads; serve() joins
// them all as it returns, but those inside the gate, which it lets go to end when the gate
// returns.
#include "lobby/server.h"

#include "lobby/slot.h"
#include "os/invariant.h"
#include "os/socket.h"
#include "os/wait.h"

#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
// GCC 12 sees the parser's optional content length read before it is set (it is not), or not,
// depending on what is inlined around it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#pragma GCC diagnostic pop
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

namespace lobby {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using os::outcome;
using os::want;

constexpr unsigned http11 = 11; // HTTP/1.1, as Beast numbers versions

// A request that declares a body (never read), so the connection cannot carry another one.
bool bodyFollows(const http::request_parser<http::empty_body>& p) {
    return p.chunked() || p.content_length().value_or(0) > 0 ||
           p.get().find(http::field::transfer_encoding) != p.get().end();
}

// Whether a head could not be read because its bytes are no HTTP request (one of Beast's parse
// errors, a head beyond its size among them), as against the peer going away before it ended
// one, a time-out or a cut-off.
bool unparsable(const beast::error_code& ec) {
    static const boost::system::error_category& parseErrors =
        http::make_error_code(http::error::bad_target).category();
    return ec.category() == parseErrors && ec != http::error::end_of_stream &&
           ec != http::error::partial_message;
}

beast::error_code beastError(const std::error_code& ec) {
    return {ec.value(), boost::system::system_category()};
}

// The socket of one connection as the session reads and writes it, with the deadline of the
// current step: Beast's reads and writes call read_some and write_some here, which wait until
// the socket is ready, the deadline has passed (timed_out) or the connection was cut off
// (operation_aborted). A write that the peer took bytes of is the writer's new moment.
//
// A cut-off reaches the session two ways: a wait ends woken (the wake-up is set until the
// connection has ended, so a cut-off before the wait ends it at once), and a move of the phase
// fails (the session moves its slot at every step, and a writer at every piece its peer takes).
class stream {
  public:
    stream(const os::tcpSocket& s, os::connectionWait& w, slot& sl) : s_(s), w_(w), slot_(sl) {}

    void deadline(steady::time_point t) { deadline_ = t; }

    template <class Buffers> std::size_t read_some(const Buffers& b, beast::error_code& ec) {
        // Beast reads into one buffer at a time (the flat buffer's free space).
        const asio::mutable_buffer into = *asio::buffer_sequence_begin(b);
        const std::size_t n = retry(
            want::read, [&] { return s_.receive(into.data(), into.size()); }, ec);
        if (!ec && n == 0 && into.size() > 0) ec = asio::error::eof;
        return n;
    }
    template <class Buffers> std::size_t write_some(const Buffers& b, beast::error_code& ec) {
        os::tcpSocket::piece pieces[16];
        std::size_t count = 0;
        for (auto it = asio::buffer_sequence_begin(b);
             it != asio::buffer_sequence_end(b) && count < std::size(pieces); ++it) {
            const asio::const_buffer piece = *it;
            if (piece.size() > 0) pieces[count++] = {piece.data(), piece.size()};
        }
        const std::size_t n = retry(
            want::write, [&] { return s_.send(std::span(pieces, count)); }, ec);
        // Cut off meanwhile: these bytes are out, and the answer ends here.
        if (n > 0 && !slot_.enter(phase::writing, steady::now()))
            ec = asio::error::operation_aborted;
        return n;
    }
    // Beast's throwing forms.
    template <class Buffers> std::size_t read_some(const Buffers& b) {
        return orThrow([&](beast::error_code& ec) { return read_some(b, ec); });
    }
    template <class Buffers> std::size_t write_some(const Buffers& b) {
        return orThrow([&](beast::error_code& ec) { return write_some(b, ec); });
    }

  private:
    // The operation, tried again after each wait for the socket until it no longer would block;
    // what it did, or 0 with the reason in ec (the connection cut off, the deadline, an error).
    template <class Op> std::size_t retry(want w, Op op, beast::error_code& ec) {
        for (;;) {
            const std::expected<std::size_t, std::error_code> n = op();
            if (n) {
                ec = {};
                return *n;
            }
            if (!os::wouldBlock(n.error())) {
                ec = beastError(n.error());
                return 0;
            }
            if (!await(w, ec)) return 0;
        }
    }
    template <class Op> static std::size_t orThrow(Op op) {
        beast::error_code ec;
        const std::size_t n = op(ec);
        if (ec) throw beast::system_error(ec);
        return n;
    }
    // False, with the reason in ec, unless the socket is ready (or seems to be). Woken means
    // cut off.
    bool await(want w, beast::error_code& ec) {
        const auto r = w_.wait(w, deadline_);
        if (!r) {
            ec = beastError(r.error());
            return false;
        }
        if (*r == outcome::ready) return true;
        ec = *r == outcome::woken ? asio::error::operation_aborted : asio::error::timed_out;
        return false;
    }

    const os::tcpSocket& s_;
    os::connectionWait& w_;
    slot& slot_;
    steady::time_point deadline_ = steady::time_point::max();
};

class connection;

// A connection thread's life. Every move is made with the registry's lock held, and checked
// against these lines in debug and sanitizer builds.
enum class life {
    // Made by the serve thread with its first connection in `next`; its thread is starting.
    // Next: serving (the thread takes the connection).
    starting,
    // Running a connection. Next: free (the connection has ended, the server serves on and
    // fewer than freeThreads are free), leaving (else), letGo (the serve thread's, at close,
    // while the connection is inside the gate).
    serving,
    // In the free list, waiting for its next connection. Next: serving (the serve thread hands
    // it one), leaving (close()).
    free,
    // Out of its loop, on the leaving list, for the serve thread to join. Final.
    leaving,
    // Let go at close, its connection inside the gate: the serve thread has detached it and does
    // not wait for it. It ends when the gate returns, and takes itself off the list of threads
    // as it goes. Final.
    letGo,
};

constexpr bool mayFollow(life from, life to) {
    switch (from) {
    case life::starting:
        return to == life::serving;
    case life::serving:
        return to == life::free || to == life::leaving || to == life::letGo;
    case life::free:
        return to == life::serving || to == life::leaving;
    default:
        return false;
    }
}

// A connection thread: serves the connections the serve thread hands it, one after the other,
// with a wait of its own (os/wait.h) that is its wake-up as well. Guarded by the registry's lock
// but for `wait`, which only its own thread waits on.
struct worker {
    explicit worker(os::connectionWait w) : wait(std::move(w)) {}
    void become(life to) {
        os::invariant(mayFollow(state, to), "a connection thread's life moved where none leads");
        state = to;
    }

    os::connectionWait wait;
    life state = life::starting;
    std::shared_ptr<connection> next; // handed over, not taken yet
    std::condition_variable handed;   // next was set, or the server closes
    std::thread thread;
    std::list<worker>::iterator self; // its place in workers, then in leaving
};

class connection {
  public:
    // Made once its thread is chosen: the thread's wait watches this socket from now on.
    connection(os::tcpSocket s, worker& w, const serverSettings& set, const serverHooks& hooks,
               steady::time_point t)
        : socket_(std::move(s)), owner_(w), slot_(phase::head, t), io_(socket_, w.wait, slot_),
          set_(set), hooks_(hooks) {}

    // The connection's life, on its thread.
    void run(const gate& g);
    // On its thread, once run() has returned: the peer sees the end.
    void closeSocket() noexcept {
        std::lock_guard lk(socketMu_);
        socket_.close();
    }
    // On its thread, with the registry's lock held, once the socket is closed: the connection is
    // done. True when it had been cut off, so that its thread's wake-up is set.
    [[nodiscard]] bool end() noexcept { return slot_.end(); }

    const slot& place() const { return slot_; }
    worker& owner() const { return owner_; }
    // Cuts the connection off and wakes its thread, the one way a connection is cut off, with
    // the registry's lock held: for a newcomer only if the slot still holds what `seen` saw,
    // at close (no `seen`) in whatever phase it is. One cut off inside the gate (only close()
    // does that) cannot end before the gate returns: its socket is shut down here, so that the
    // peer sees the end at once, and its thread, which uses the socket no more, closes it
    // later. The phase it was cut off in, or nothing.
    std::optional<phase> cutOff(const std::optional<slot::look>& seen) noexcept {
        std::optional<phase> was;
        if (!seen)
            was = slot_.cut();
        else if (slot_.cutIf(*seen))
            was = seen->phase;
        if (!was) return was;
        owner_.wait.wake();
        if (*was == phase::busy) {
            std::lock_guard lk(socketMu_);
            if (socket_.isOpen()) (void)socket_.shutdownBoth();
        }
        return was;
    }

  private:
    bool waitForRequest();
    bool send(response& res);
    void finish();

    std::mutex socketMu_; // orders the thread's close against a shut-down at close
    os::tcpSocket socket_;
    worker& owner_;
    slot slot_;
    stream io_;
    beast::flat_buffer buf_;
    const serverSettings& set_; // the server's, which outlives its connections
    const serverHooks& hooks_;  // the same
};

// The kept-alive wait: the first bytes of the next request, within the idle time-out. The
// request's head then has its own time from that moment on.
bool connection::waitForRequest() {
    if (!slot_.enter(phase::kept, steady::now())) return false;
    io_.deadline(steady::now() + set_.idle);
    beast::error_code ec;
    const std::size_t n = io_.read_some(buf_.prepare(1024), ec);
    buf_.commit(n);
    return !ec && slot_.enter(phase::head, steady::now());
}

bool connection::send(response& res) {
    if (!slot_.enter(phase::writing, steady::now())) return false;
    io_.deadline(steady::time_point::max());
    beast::error_code ec;
    http::write(io_, res, ec);
    return !ec;
}

// Closes after an answer that ends the connection: our side first, then whatever the peer
// still sends is read for the linger time, so that closing with unread bytes (a refused body)
// does not reset the connection before the peer has read the answer. A peer that sends without
// pause never makes a read wait, so the loop looks at the clock and the slot itself.
void connection::finish() {
    // Lingering from the moment the answer is out: the peer sees the end as soon as our side is
    // shut, and may come back on a new connection at once, which may take this one's place.
    if (!slot_.enter(phase::lingering, steady::now())) return;
    if (socket_.shutdownSend()) return;
    const auto until = steady::now() + set_.linger;
    io_.deadline(until);
    char scratch[4096];
    beast::error_code ec;
    while (!ec && steady::now() < until && slot_.see().phase == phase::lingering)
        io_.read_some(asio::buffer(scratch), ec);
}

void connection::run(const gate& g) {
    if (owner_.wait.watch(socket_.handle())) return;
    for (bool first = true;; first = false) {
        // A fresh connection has its request head within the header time-out from the start;
        // a kept-alive one first waits for the next request, unless it is already buffered.
        if (!first) {
            if (buf_.size() == 0) {
                if (!waitForRequest()) return;
            } else if (!slot_.enter(phase::head, steady::now())) {
                return;
            }
        }
        http::request_parser<http::empty_body> parser;
        // The body is never read, only its length judged. (Boost 1.74 compares a length with an
        // unset limit as always exceeding it, so the limit is the largest value, not none.)
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        parser.header_limit(static_cast<std::uint32_t>(
            std::min<std::size_t>(set_.headBytes, std::numeric_limits<std::uint32_t>::max())));
        io_.deadline(slot_.see().since + set_.head);
        beast::error_code ec;
        http::read_header(io_, buf_, parser, ec);
        if (ec) {
            // The peer went away, was too slow, or the connection was cut off: nothing to say.
            if (!unparsable(ec)) return;
            response bad = g.malformed(http11);
            bad.keep_alive(false);
            if (send(bad)) finish();
            return;
        }
        if (hooks_.headComplete) hooks_.headComplete();
        // Into the gate: from here on no newcomer takes the connection's place. One cut off
        // since its head was complete goes no further.
        if (!slot_.enter(phase::busy, steady::now())) return;

        const auto& req = parser.get();
        response res = g.answer(req);
        // Only a request in the token folder may keep its connection: the 404 of the host or
        // prefix test is the last answer on it, so a peer without the token is never kept alive.
        res.keep_alive(req.keep_alive() && !bodyFollows(parser) && g.inTokenFolder(req));
        if (!send(res)) return; // the page has gone away, or the connection was cut off
        if (res.need_eof()) return finish();
    }
}

// The server's life: ready (listening, serve() not called yet), serving, stopping (close() was
// called while serving: the serve thread cuts every connection off and joins their threads),
// closed (serve() has returned, or close() came before it). Only forward.
enum class lifecycle { ready, serving, stopping, closed };

// What one look over the registry found: every connection with what its slot held, and how
// many of them are live (neither cut off nor done) and how many are still ending (cut off, their
// threads not done with them yet: their descriptors are on the way back).
struct census {
    std::vector<connection*> conns;
    std::vector<slot::look> seen;
    std::size_t live = 0, ending = 0;
};

} // namespace

struct server::impl : std::enable_shared_from_this<server::impl> {
    impl(const serverSettings& s, serverHooks h)
        : settings(s), hooks(std::move(h)), allowed(s.cap) {}

    const serverSettings settings;
    const serverHooks hooks;
    os::tcpSocket listener;
    std::optional<os::listenerWait> listening; // the accept loop's, woken by close()
    std::uint16_t port = 0;
    std::shared_ptr<const gate> g; // the serve call's gate, shared with the connection threads

    mutable std::mutex mu;
    // Changed with mu held; read without it where a late look only costs one more turn.
    std::atomic<lifecycle> state{lifecycle::ready};
    std::condition_variable changed; // state became closed
    std::condition_variable left;    // a thread became free or left, or close() was called
    // The registry: every connection handed to a thread and not done yet.
    std::unordered_set<std::shared_ptr<connection>> open;
    // The connection threads: starting, serving, free (those also in freeWorkers) or let go;
    // and those that have left, for the serve thread to join.
    std::list<worker> workers, leaving;
    std::vector<worker*> freeWorkers;

    // The rest is the serve thread's alone.
    // The wake-up of the next new thread, made before the connection it is for is accepted.
    std::optional<os::connectionWait> spare;
    // The cap in force: settings.cap, lowered for a while when the system ran out of
    // descriptors.
    std::size_t allowed;
    // The last look at whether the system has the reserve to spare, and when it was taken.
    bool roomSeen = false;
    std::optional<steady::time_point> roomLooked;
    census seen; // the last look at the registry, its buffers kept for the next

    bool serving() const { return state.load() == lifecycle::serving; }

    // The rest runs on the serve thread.
    void acceptOne();
    void pause();
    void outOfDescriptors();
    void admit(os::tcpSocket s);
    bool roomToSpare(steady::time_point now);
    void serveNext(std::unique_lock<std::mutex>& lk, os::tcpSocket s, steady::time_point start);
    bool threadFor(std::unique_lock<std::mutex>& lk);
    void join(std::unique_lock<std::mutex>& lk) noexcept;
    void shutDown() noexcept;
    // These two with mu held.
    const census& look();
    bool makeRoom();
    // On a connection thread.
    void work(worker& w) noexcept;
};

// One turn of the accept loop: a connection if one is waiting, else a wait for the next one (or
// for close()), or the short pause after a failure. A new thread's wake-up is made first, so that
// a connection for which no thread could be had waits in the listener's queue, not lost.
void server::impl::acceptOne() {
    if (!spare) {
        auto w = os::connectionWait::make();
        if (!w) {
            // Only a system short of descriptors, handles or ports fails this.
            outOfDescriptors();
            return pause();
        }
        spare.emplace(std::move(*w));
    }
    auto s = listener.accept();
    if (s) return admit(std::move(*s));
    if (os::wouldBlock(s.error())) {
        // Nobody waiting: a moment to join the threads that have left.
        {
            std::unique_lock lk(mu);
            join(lk);
        }
        if (!listening->wait(steady::time_point::max())) pause();
        return;
    }
    if (os::outOfHandles(s.error())) outOfDescriptors();
    pause();
}

// A short pause after a failure, which a connection that ends (giving its descriptors back) or
// close() ends early.
void server::impl::pause() {
    std::unique_lock lk(mu);
    if (serving()) left.wait_for(lk, acceptPause);
}

// Out of descriptors the connection waits in the listener's queue. The cap goes below what the
// system allowed, with room for the rest of the launcher: descriptorReserve fewer than are live.
// The connections beyond it are cut off at once, in evictionOrder, so that the next accept
// succeeds. The cap comes back as accepts succeed with room to spare (admit), up to
// settings.cap, and the next shortage lowers it again. While connections cut off before are
// still ending, their descriptors are on the way back and nothing more is cut: the next in line
// would be the newest connection, whose request has not been read yet.
void server::impl::outOfDescriptors() {
    std::lock_guard lk(mu);
    const census& now = look();
    allowed = std::clamp<std::size_t>(
        now.live > descriptorReserve ? now.live - descriptorReserve : 1, 1, allowed);
    if (now.ending > 0) return;
    (void)makeRoom();
}

const census& server::impl::look() {
    seen.conns.clear();
    seen.seen.clear();
    seen.live = seen.ending = 0;
    for (const auto& c : open) {
        const slot::look l = c->place().see();
        seen.conns.push_back(c.get());
        seen.seen.push_back(l);
        seen.live += l.phase != phase::cut && l.phase != phase::done;
        seen.ending += l.phase == phase::cut;
    }
    return seen;
}

// Cuts off open connections, the first in evictionOrder each time, until fewer than the cap in
// force are live: true then, false when none may be cut. The look and the cut are apart: one
// seen waiting may have ended since (then there is room without a cut) or moved on, into the
// gate or a writer whose peer took bytes (then the next in order is cut). When every one chosen
// has moved on, one more look sees them as they are now. A connection in the registry still has
// its thread and that thread's wait: the thread lets it go, under the lock, before it may end.
bool server::impl::makeRoom() {
    bool lookedAgain = false;
    for (;;) {
        const census& now = look();
        if (now.live < allowed) return true;
        const auto order = evictionOrder(now.seen, steady::now(), settings.stalled);
        if (order.empty()) return false;
        const bool cut = std::ranges::any_of(
            order, [&](std::size_t i) { return now.conns[i]->cutOff(now.seen[i]).has_value(); });
        if (!cut) {
            if (lookedAgain) return false;
            lookedAgain = true;
        }
    }
}

// Whether the system has the reserve to spare beyond the connections open: as many wake-ups as
// the reserve can be made (and are let go at once). Out of the registry's lock, so that no
// thread that ends a connection waits for it, and at most once an accept pause: the answer
// holds for that long.
bool server::impl::roomToSpare(steady::time_point now) {
    if (roomLooked && now - *roomLooked < acceptPause) return roomSeen;
    roomLooked = now;
    roomSeen = false;
    std::vector<os::connectionWait> probe;
    probe.reserve(descriptorReserve);
    while (probe.size() < descriptorReserve) {
        auto w = os::connectionWait::make();
        if (!w) return false;
        probe.push_back(std::move(*w));
    }
    return roomSeen = true;
}

// Joins the threads that have left, with the lock let go meanwhile; each has ended, or is
// about to, when it gets here.
void server::impl::join(std::unique_lock<std::mutex>& lk) noexcept {
    while (!leaving.empty()) {
        std::list<worker> gone;
        gone.splice(gone.end(), leaving);
        lk.unlock();
        for (auto& w : gone)
            w.thread.join();
        lk.lock();
    }
}

// Whether a thread is free for a newcomer or may be made: a connection cut off frees its thread
// within milliseconds (it was woken as it was cut off), and while cap + spareThreads threads are
// not joined, the newcomer waits for one to become free or end.
bool server::impl::threadFor(std::unique_lock<std::mutex>& lk) {
    while (serving() && freeWorkers.empty() &&
           workers.size() + leaving.size() >= settings.cap + settings.spareThreads) {
        if (leaving.empty()) left.wait(lk);
        join(lk);
    }
    return serving();
}

// A newcomer: at the cap it takes the place of a connection cut off for it, or, when none may
// be, it is closed; then a free thread serves it, or a new one. A cap lowered by a shortage
// comes back one step at a newcomer that finds it full, while the system has room for it and
// the reserve besides.
void server::impl::admit(os::tcpSocket s) {
    const auto start = steady::now();
    const bool room = allowed < settings.cap && roomToSpare(start);
    std::unique_lock lk(mu);
    join(lk);
    if (room && look().live >= allowed) ++allowed;
    if (!makeRoom()) return;
    serveNext(lk, std::move(s), start);
}

// Hands the newcomer to a free thread, or to a new one, with the lock held; the connection is
// made for the thread chosen. (Handing it to the thread of the connection cut off for it, to
// serve once that one has ended, saved a wake-up, but under Wine the newcomer then waited for
// the slow end of the other.) Without memory or a thread for it, the newcomer is closed.
void server::impl::serveNext(std::unique_lock<std::mutex>& lk, os::tcpSocket s,
                             steady::time_point start) {
    if (!threadFor(lk)) return;
    const bool fresh = freeWorkers.empty();
    worker* w = nullptr;
    if (fresh) {
        w = &workers.emplace_back(std::move(*spare));
        spare.reset();
        w->self = std::prev(workers.end());
    } else {
        w = freeWorkers.back();
    }
    std::shared_ptr<connection> c;
    try {
        c = std::make_shared<connection>(std::move(s), *w, settings, hooks, start);
        open.insert(c);
        w->next = c;
        if (!fresh) {
            freeWorkers.pop_back();
            w->become(life::serving);
            w->handed.notify_one();
            return;
        }
        // Made under the lock, so that it is in the registry before it can leave.
        w->thread = std::thread([self = shared_from_this(), w] { self->work(*w); });
    } catch (...) {
        if (c) open.erase(c);
        w->next.reset();
        if (fresh) workers.erase(w->self);
    }
}

void server::impl::work(worker& w) noexcept {
    std::unique_lock lk(mu);
    w.become(life::serving);
    for (;;) {
        std::shared_ptr<connection> c = std::move(w.next);
        lk.unlock();
        try {
            c->run(*g);
        } catch (...) {
            // nothing more to say on this connection
        }
        if (hooks.connectionEnded) hooks.connectionEnded();
        c->closeSocket();
        lk.lock();
        // Done: from now on it holds no place that a newcomer would have to wait for. Cut off,
        // it left the thread's wake-up set, which is taken back here: every cut-off is made with
        // this lock held, so none is on its way, and the next connection starts without one.
        if (c->end()) {
            if (hooks.takingBack) hooks.takingBack();
            w.wait.unwake();
        }
        open.erase(c);
        c.reset();
        if (w.state == life::letGo) break;
        if (!serving() || freeWorkers.size() >= settings.freeThreads) break;
        try {
            freeWorkers.push_back(&w);
        } catch (...) {
            break;
        }
        w.become(life::free);
        left.notify_all();
        w.handed.wait(lk, [&] { return w.next || !serving(); });
        if (!w.next) break; // close(), which took it off the free list
    }
    if (w.state == life::letGo) {
        workers.erase(w.self);
    } else {
        w.become(life::leaving);
        leaving.splice(leaving.end(), workers, w.self);
    }
    left.notify_all();
}

// At close: the listener closes and every connection is cut off, also one inside the gate,
// whose thread is let go to end when the gate returns. Every other thread ends at once, free
// ones too, and is joined here.
void server::impl::shutDown() noexcept {
    listener.close();
    std::unique_lock lk(mu);
    for (const auto& c : open) {
        if (c->cutOff(std::nullopt) == phase::busy) {
            worker& w = c->owner();
            w.become(life::letGo);
            w.thread.detach();
        }
    }
    freeWorkers.clear();
    for (worker& w : workers)
        w.handed.notify_one();
    const auto toJoin = [&] {
        return !leaving.empty() ||
               std::ranges::any_of(workers, [](const worker& w) { return w.state != life::letGo; });
    };
    while (toJoin()) {
        if (leaving.empty()) left.wait(lk);
        join(lk);
    }
    state = lifecycle::closed;
    changed.notify_all();
}

server::server(std::shared_ptr<impl> p) : p_(std::move(p)) {}

std::expected<std::unique_ptr<server>, std::error_code> server::listen(const serverSettings& s,
                                                                       serverHooks hooks) {
    if (s.cap == 0) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    std::shared_ptr<impl> p;
    try {
        p = std::make_shared<impl>(s, std::move(hooks));
    } catch (...) {
        return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
    }
    auto l = os::tcpSocket::listenLoopback();
    if (!l) return std::unexpected(l.error());
    const auto port = l->port();
    if (!port) return std::unexpected(port.error());
    auto w = os::listenerWait::make(l->handle());
    if (!w) return std::unexpected(w.error());
    p->listener = std::move(*l);
    p->listening.emplace(std::move(*w));
    p->port = *port;
    return std::unique_ptr<server>(new server(std::move(p)));
}

server::~server() {
    close();
    std::unique_lock lk(p_->mu);
    p_->changed.wait(lk, [&] { return p_->state.load() == lifecycle::closed; });
}

std::string server::address() const {
    return "127.0.0.1:" + std::to_string(p_->port);
}

std::size_t server::connections() const {
    std::lock_guard lk(p_->mu);
    return p_->open.size();
}

std::size_t server::threads() const {
    std::lock_guard lk(p_->mu);
    return p_->workers.size() + p_->leaving.size();
}

void server::serve(const gate& g) {
    impl& p = *p_;
    try {
        {
            std::lock_guard lk(p.mu);
            if (p.state.load() != lifecycle::ready) return;
            p.state = lifecycle::serving;
        }
        // Connection threads may outlive this call (and the caller's gate): they share a copy.
        p.g = std::make_shared<const gate>(g);
        while (p.serving()) {
            try {
                p.acceptOne();
            } catch (...) {
                // nothing to be had for this connection: it closes with its socket
                p.pause();
            }
        }
    } catch (...) {
        // no copy of the gate: nothing is served
    }
    p.shutDown();
}

void server::close() noexcept {
    try {
        std::lock_guard lk(p_->mu);
        switch (p_->state.load()) {
        case lifecycle::ready:
            // Without a serve thread nobody else touches the listener.
            p_->listener.close();
            p_->state = lifecycle::closed;
            p_->changed.notify_all();
            break;
        case lifecycle::serving:
            // The serve thread wakes, closes the listener and cuts every connection off.
            p_->state = lifecycle::stopping;
            p_->listening->wake();
            p_->left.notify_all();
            break;
        case lifecycle::stopping:
        case lifecycle::closed:
            break;
        }
    } catch (...) {
    }
}

} // namespace lobby
