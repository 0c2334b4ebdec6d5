// The loopback server. The serve thread accepts on a non-blocking listener and hands each
// connection to a connection thread, which runs the session in order (wait for the next request,
// read its head, judge it, answer, keep alive or close) with plain calls on the non-blocking
// socket (os/socket.h). Every wait is one of os/wait.h: it ends when the socket is ready, at the
// step's deadline, or on a wake-up; nothing wakes up periodically.
//
// Only the connection's thread touches its socket (but for a shut-down at close() of one inside
// the gate). Its phase and the phase's moment are one atomic word (lobby/slot.h): the serve
// thread cuts a connection off only if the word is still what it chose by, and wakes the thread
// at once (connection::cutOff), which ends the connection at its next step and waits for the
// next one; a thread made anew for each connection kept the page waiting for seconds under Wine
// while slow heads were cut off. Threads stay within cap + spareThreads; serve() joins them all
// as it returns, but those inside the gate, which it lets go to end when the gate returns.
#include "lobby/server.h"

#include "lobby/slot.h"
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
using namespace std::chrono_literals;

constexpr auto acceptPause = 20ms; // after a failed accept (out of handles, say)
constexpr std::size_t reserve = 8; // connections' descriptors left to the rest when short
constexpr unsigned http11 = 11;    // HTTP/1.1, as Beast numbers versions

// A request that declares a body (never read), so the connection cannot carry another one.
bool bodyFollows(const http::request_parser<http::empty_body>& p) {
    return p.chunked() || p.content_length().value_or(0) > 0 ||
           p.get().find(http::field::transfer_encoding) != p.get().end();
}

// Whether a head could not be read because its bytes are no HTTP request (one of Beast's parse
// errors), as against the peer going away before it ended one, a time-out or a cut-off.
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
class stream {
  public:
    stream(const os::tcpSocket& s, os::connectionWait* const& w, slot& sl)
        : s_(s), w_(w), slot_(sl) {}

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
        // Cut off meanwhile: these bytes are out, the next call ends the answer.
        if (n > 0) (void)slot_.enter(phase::writing, steady::now());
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
            if (cutOff(ec)) return 0;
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
    bool cutOff(beast::error_code& ec) const {
        if (slot_.see().phase != phase::cut) return false;
        ec = asio::error::operation_aborted;
        return true;
    }
    // False, with the reason in ec, unless the socket is ready (or seems to be).
    //
    // A wake-up may come late: the thread's wait is woken when its connection is cut off, and
    // the thread may have ended that connection on its own meanwhile and gone on to this one.
    // Only the slot tells: cut off, the wait ends; else the wake-up was for the connection
    // before, and is taken back. A cut-off after the second look finds the wake-up set again.
    // This is the one place that knows of late wake-ups.
    bool await(want w, beast::error_code& ec) {
        for (;;) {
            const auto r = w_->wait(w, deadline_);
            if (!r) {
                ec = beastError(r.error());
                return false;
            }
            if (*r == outcome::timedOut) ec = asio::error::timed_out;
            if (*r != outcome::woken) return *r == outcome::ready;
            if (cutOff(ec)) return false;
            w_->unwake();
            if (cutOff(ec)) return false;
        }
    }

    const os::tcpSocket& s_;
    os::connectionWait* const& w_; // the connection's, once it is handed to a thread
    slot& slot_;
    steady::time_point deadline_ = steady::time_point::max();
};

class connection {
  public:
    connection(os::tcpSocket s, const serverSettings& set, steady::time_point t)
        : socket_(std::move(s)), slot_(phase::head, t), io_(socket_, wait_, slot_), set_(set) {}

    // As it goes to a thread, with the registry's lock held: the thread's wait, for this socket
    // from now on.
    void handTo(os::connectionWait& w) noexcept { wait_ = &w; }
    // The connection's life, on its thread.
    void run(const gate& g);
    // On its thread, once run() has returned: the socket closes, and the connection is done.
    void end() noexcept {
        {
            std::lock_guard lk(socketMu_);
            socket_.close();
        }
        slot_.end();
    }
    // At close, for a connection whose thread is inside the gate and cannot end yet: the serve
    // thread shuts the socket down, so that the peer sees the end at once; the thread, which uses
    // the socket no more once it is cut off, closes it later.
    void shutDownInGate() noexcept {
        std::lock_guard lk(socketMu_);
        if (socket_.isOpen()) (void)socket_.shutdownBoth();
    }
    const slot& place() const { return slot_; }
    // Cuts the connection off and wakes its thread, the one way a connection is cut off, with
    // the registry's lock held: for a newcomer only if the slot still holds what `seen` saw,
    // at close (no `seen`) in whatever phase it is. The phase it was cut off in, or nothing.
    std::optional<phase> cutOff(const std::optional<slot::look>& seen) noexcept {
        std::optional<phase> was;
        if (!seen)
            was = slot_.cut();
        else if (slot_.cutIf(*seen))
            was = seen->phase;
        if (was) wait_->wake();
        return was;
    }

    // Guarded by the registry's lock: cut off by close() while inside the gate, so that its
    // thread ends only when the gate returns.
    bool heldAtClose = false;

  private:
    bool waitForRequest();
    bool send(response& res);
    void finish();

    os::connectionWait* wait_ = nullptr;
    std::mutex socketMu_; // orders the thread's close against a shut-down at close
    os::tcpSocket socket_;
    slot slot_;
    stream io_;
    beast::flat_buffer buf_;
    const serverSettings& set_; // the server's, which outlives its connections
};

// The idle wait: the first bytes of the next request, within the idle time-out. The request's
// head then has its own time from that moment on.
bool connection::waitForRequest() {
    if (!slot_.enter(phase::idle, steady::now())) return false;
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
// still sends is read for a short while, so that closing with unread bytes (a refused body)
// does not reset the connection before the peer has read the answer.
void connection::finish() {
    // Closing from the moment the answer is out: the peer sees the end as soon as our side is
    // shut, and may come back on a new connection at once, which may take this one's place.
    if (!slot_.enter(phase::closing, steady::now())) return;
    if (socket_.shutdownSend()) return;
    io_.deadline(steady::now() + set_.linger);
    char scratch[4096];
    beast::error_code ec;
    while (!ec)
        io_.read_some(asio::buffer(scratch), ec);
}

void connection::run(const gate& g) {
    if (wait_->watch(socket_.handle())) return;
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
        // Into the gate: from here on no newcomer takes the connection's place.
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

// A connection thread: serves the connections the serve thread hands it, one after the other,
// with a wait of its own (os/wait.h) that is its wake-up as well.
struct worker {
    explicit worker(os::connectionWait w) : wait(std::move(w)) {}
    os::connectionWait wait;
    std::shared_ptr<connection> next; // handed over, not taken yet; guarded by mu
    std::condition_variable handed;   // next was set, or the server closes
    std::thread thread;
    std::list<worker>::iterator self; // its place in workers, then in leaving
};

// The server's life: ready (listening, serve() not called yet), serving, closing (close() was
// called while serving: the serve thread cuts every connection off and joins their threads),
// closed (serve() has returned, or close() came before it). Only forward.
enum class lifecycle { ready, serving, closing, closed };

} // namespace

struct server::impl : std::enable_shared_from_this<server::impl> {
    explicit impl(const serverSettings& s) : settings(s), cap(s.cap) {}

    const serverSettings settings;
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
    // The connection threads: serving or free (those in idle), and those that have left, for the
    // serve thread to join.
    std::list<worker> workers, leaving;
    std::vector<worker*> idle;
    // The wake-up of the next new thread, made before the connection it is for is accepted.
    std::optional<os::connectionWait> spare; // serve thread only
    // The cap in force: settings.cap, lowered for a while when the system ran out of
    // descriptors. Guarded by mu.
    std::size_t cap;

    bool serving() const { return state.load() == lifecycle::serving; }

    // The rest runs on the serve thread.
    void acceptOne();
    void pause();
    void outOfDescriptors();
    void admit(os::tcpSocket s);
    void serveNext(std::unique_lock<std::mutex>& lk, std::shared_ptr<connection> c);
    bool threadFor(std::unique_lock<std::mutex>& lk);
    void join(std::unique_lock<std::mutex>& lk) noexcept;
    void shutDown() noexcept;
    // These five with mu held.
    bool makeRoom();
    bool roomToSpare() const;
    std::size_t live() const;
    std::size_t stillClosing() const;
    std::size_t heldInGate() const;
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
// system allowed, with room for the rest of the launcher (an import's files, a chooser): reserve
// fewer than are live. The connections beyond it are cut off at once, in evictionOrder, so that
// the next accept succeeds. The cap comes back as accepts succeed with room to spare (admit), up
// to settings.cap, and the next shortage lowers it again. While connections cut off before are
// still closing, their descriptors are on the way back and nothing more is cut: the next in line
// would be the newest connection, whose request has not been read yet.
void server::impl::outOfDescriptors() {
    std::lock_guard lk(mu);
    const std::size_t n = live();
    cap = std::clamp<std::size_t>(n > reserve ? n - reserve : 1, 1, cap);
    if (stillClosing() > 0) return;
    while (live() >= cap && makeRoom()) {
    }
}

// Cuts off one open connection for a newcomer, the first in evictionOrder that has not moved on
// since it was seen; false when none may be. A connection in the registry still has its thread
// and that thread's wait: the thread lets it go, under the lock, before it may end.
bool server::impl::makeRoom() {
    std::vector<connection*> conns;
    std::vector<slot::look> seen;
    conns.reserve(open.size());
    seen.reserve(open.size());
    for (const auto& c : open) {
        conns.push_back(c.get());
        seen.push_back(c->place().see());
    }
    for (const std::size_t i : evictionOrder(seen, steady::now(), settings.stalled))
        if (conns[i]->cutOff(seen[i])) return true;
    return false;
}

// Whether the system has the reserve to spare beyond the connections open: as many wake-ups as
// the reserve can be made (and are let go at once).
bool server::impl::roomToSpare() const {
    std::vector<os::connectionWait> probe;
    probe.reserve(reserve);
    while (probe.size() < reserve) {
        auto w = os::connectionWait::make();
        if (!w) return false;
        probe.push_back(std::move(*w));
    }
    return true;
}

std::size_t server::impl::live() const {
    std::size_t n = 0;
    for (const auto& c : open) {
        const phase p = c->place().see().phase;
        n += p != phase::cut && p != phase::done;
    }
    return n;
}

std::size_t server::impl::stillClosing() const {
    std::size_t n = 0;
    for (const auto& c : open)
        n += c->place().see().phase == phase::cut;
    return n;
}

// The connections that close() cut off inside the gate, whose threads end when the gate returns.
std::size_t server::impl::heldInGate() const {
    std::size_t n = 0;
    for (const auto& c : open)
        n += c->heldAtClose;
    return n;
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
    while (serving() && idle.empty() &&
           workers.size() + leaving.size() >= settings.cap + settings.spareThreads) {
        if (leaving.empty()) left.wait(lk);
        join(lk);
    }
    return serving();
}

// A newcomer: at the cap it takes the place of a connection cut off for it, or, when none may
// be, it is closed; then a free thread serves it, or a new one.
void server::impl::admit(os::tcpSocket s) {
    const auto start = steady::now();
    auto c = std::make_shared<connection>(std::move(s), settings, start);
    std::unique_lock lk(mu);
    join(lk);
    // A cap lowered by a shortage comes back one step at a newcomer that finds it full, while
    // the system has room for it and the reserve besides.
    if (live() >= cap && cap < settings.cap && roomToSpare()) ++cap;
    // At the cap one connection makes room. The look and the cut are apart: one seen waiting
    // may have ended since (then there is room without a cut) or gone into the gate (then the
    // next in order is cut); only when a second try finds none is the newcomer closed.
    for (int tries = 0; live() >= cap && !makeRoom(); ++tries)
        if (tries == 1) return;
    serveNext(lk, std::move(c));
}

// Hands the newcomer to a free thread, or to a new one, with the lock held. (Handing it to the
// thread of the connection cut off for it, to serve once that one has ended, saved a wake-up,
// but under Wine the newcomer then waited for the slow end of the other.)
void server::impl::serveNext(std::unique_lock<std::mutex>& lk, std::shared_ptr<connection> c) {
    if (!threadFor(lk)) return;
    if (!idle.empty()) {
        worker* w = idle.back();
        c->handTo(w->wait);
        open.insert(c);
        idle.pop_back();
        w->next = std::move(c);
        w->handed.notify_one();
        return;
    }
    worker& fresh = workers.emplace_back(std::move(*spare));
    spare.reset();
    fresh.self = std::prev(workers.end());
    c->handTo(fresh.wait);
    fresh.next = c;
    try {
        open.insert(c);
        // Made under the lock, so that it is in the registry before it can leave.
        fresh.thread = std::thread([self = shared_from_this(), &fresh] { self->work(fresh); });
    } catch (...) {
        // No thread to be had: the newcomer is closed.
        open.erase(c);
        workers.erase(fresh.self);
    }
}

void server::impl::work(worker& w) noexcept {
    std::unique_lock lk(mu);
    while (w.next) {
        std::shared_ptr<connection> c = std::move(w.next);
        lk.unlock();
        try {
            c->run(*g);
        } catch (...) {
            // nothing more to say on this connection
        }
        // Done: from now on it holds no place that a newcomer would have to wait for. (A
        // wake-up for it may still be set; stream::await takes it back.)
        c->end();
        lk.lock();
        open.erase(c);
        c.reset();
        if (!serving() || idle.size() >= settings.freeThreads) break;
        try {
            idle.push_back(&w);
        } catch (...) {
            break;
        }
        left.notify_all();
        w.handed.wait(lk, [&] { return w.next || !serving(); });
    }
    // Leaving: joined by the serve thread, unless serve() has let it go (it was inside the gate
    // at close).
    if (w.thread.joinable()) {
        leaving.splice(leaving.end(), workers, w.self);
    } else {
        workers.erase(w.self);
    }
    left.notify_all();
}

// At close: the listener closes and every connection is cut off, also one inside the gate.
// Every thread ends at once, free ones too, except one inside the gate, which ends when the gate
// returns and is let go; the others are joined here.
void server::impl::shutDown() noexcept {
    listener.close();
    std::unique_lock lk(mu);
    for (const auto& c : open) {
        if (c->cutOff(std::nullopt) == phase::busy) {
            c->heldAtClose = true;
            c->shutDownInGate();
        }
    }
    idle.clear();
    for (worker& w : workers)
        w.handed.notify_one();
    while (workers.size() > heldInGate()) {
        if (leaving.empty()) left.wait(lk);
        join(lk);
    }
    for (worker& w : workers)
        if (w.thread.joinable()) w.thread.detach();
    join(lk);
    state = lifecycle::closed;
    changed.notify_all();
}

server::server(std::shared_ptr<impl> p) : p_(std::move(p)) {}

std::expected<std::unique_ptr<server>, std::error_code> server::listen(const serverSettings& s) {
    if (s.cap == 0) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    std::shared_ptr<impl> p;
    try {
        p = std::make_shared<impl>(s);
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
            p_->state = lifecycle::closing;
            p_->listening->wake();
            p_->left.notify_all();
            break;
        case lifecycle::closing:
        case lifecycle::closed:
            break;
        }
    } catch (...) {
    }
}

} // namespace lobby
