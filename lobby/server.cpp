// The loopback server. The serve thread accepts on a non-blocking listener and, when nobody is
// waiting, waits for the listener or for close() (os/wait.h). Every admitted connection has a
// thread of its own that goes through the session in order (wait for the next request, read its
// head, judge it, answer, keep alive or close) with plain calls on its non-blocking socket,
// waiting in between for the socket, the step's deadline or its own wake-up. A connection costs
// its socket, its wake-up and its thread: the sockets belong to one io_context that nobody runs,
// so there is no reactor, timer or helper thread.
//
// After admission only the connection's own thread touches its socket, and it closes it as it
// ends (one exception: at close(), the socket of a connection inside the gate is shut down so
// that its peer sees the end at once). Its phase and the phase's moment live in its slot
// (lobby/slot.h): the serve thread cuts a connection off by marking the slot cut, only if it is
// still as it was when chosen, and then wakes it; the thread ends at its next step (inside the
// gate, once the gate returns). So a
// connection cut off holds its thread for a moment only, and the serve thread, which joins the
// threads that have ended before it makes a new one, never makes one while maxConnections +
// spareThreads are not joined. What a thread uses after close() (its connection, the server's
// state, a copy of the gate) is held by shared_ptr; one that leaves after serve() has returned
// (it was inside the gate at close) detaches itself.
#include "lobby/server.h"

#include "lobby/slot.h"
#include "os/wait.h"

#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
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
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace lobby {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using want = os::socketWait::want;
using outcome = os::socketWait::outcome;
using namespace std::chrono_literals;

constexpr auto acceptPause = 20ms; // after a failed accept (out of handles, say)
constexpr std::size_t reserve = 8; // connections' descriptors left to the rest when short

std::error_code stdError(const beast::error_code& ec) {
    return {ec.value(), std::system_category()};
}

// A request that declares a body (never read), so the connection cannot carry another one.
bool bodyFollows(const http::request_parser<http::empty_body>& p) {
    return p.chunked() || p.content_length().value_or(0) > 0 ||
           p.get().find(http::field::transfer_encoding) != p.get().end();
}

bool outOfHandles(const beast::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec == boost::system::errc::too_many_files_open_in_system;
}

bool wouldBlock(const beast::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

// The socket of one connection as the session reads and writes it, with the deadline of the
// current step: Beast's reads and writes call read_some and write_some here, which wait until
// the socket is ready, the deadline has passed (timed_out) or the connection was cut off
// (operation_aborted). A write that the peer took bytes of is the writer's new moment.
class stream {
  public:
    stream(tcp::socket& s, os::socketWait& w, slot& sl) : s_(s), w_(w), slot_(sl) {}
    using executor_type = tcp::socket::executor_type;
    executor_type get_executor() { return s_.get_executor(); }

    void deadline(steady::time_point t) { deadline_ = t; }

    template <class Buffers> std::size_t read_some(const Buffers& b, beast::error_code& ec) {
        for (;;) {
            if (cutOff(ec)) return 0;
            const std::size_t n = s_.read_some(b, ec);
            if (!wouldBlock(ec)) return n;
            if (!await(want::read, ec)) return 0;
        }
    }
    template <class Buffers> std::size_t read_some(const Buffers& b) {
        beast::error_code ec;
        const std::size_t n = read_some(b, ec);
        if (ec) throw beast::system_error(ec);
        return n;
    }
    template <class Buffers> std::size_t write_some(const Buffers& b, beast::error_code& ec) {
        for (;;) {
            if (cutOff(ec)) return 0;
            const std::size_t n = s_.write_some(b, ec);
            if (!ec) {
                // Cut off meanwhile: these bytes are out, the next call ends the answer.
                if (n > 0) (void)slot_.enter(phase::writing, steady::now());
                return n;
            }
            if (!wouldBlock(ec)) return n;
            if (!await(want::write, ec)) return 0;
        }
    }
    template <class Buffers> std::size_t write_some(const Buffers& b) {
        beast::error_code ec;
        const std::size_t n = write_some(b, ec);
        if (ec) throw beast::system_error(ec);
        return n;
    }

  private:
    bool cutOff(beast::error_code& ec) const {
        if (slot_.see().phase != phase::cut) return false;
        ec = asio::error::operation_aborted;
        return true;
    }
    // False, with the reason in ec, unless the socket is ready (or seems to be).
    bool await(want w, beast::error_code& ec) {
        const auto r = w_.wait(w, deadline_);
        if (!r) {
            ec = beast::error_code(r.error().value(), boost::system::system_category());
            return false;
        }
        if (*r == outcome::woken) ec = asio::error::operation_aborted;
        if (*r == outcome::timedOut) ec = asio::error::timed_out;
        return *r == outcome::ready;
    }

    tcp::socket& s_;
    os::socketWait& w_;
    slot& slot_;
    steady::time_point deadline_ = steady::time_point::max();
};

class connection {
  public:
    connection(tcp::socket s, os::socketWait w, const serverSettings& set, steady::time_point t)
        : wait_(std::move(w)), socket_(std::move(s)), slot_(phase::head, t),
          io_(socket_, wait_, slot_), set_(set) {}

    // The connection's life, on its own thread.
    void run(const gate& g);
    // Closes the socket; on the connection's thread, as it ends, under the registry's lock.
    void close() noexcept {
        beast::error_code ec;
        socket_.close(ec);
    }
    // At close, for a connection whose thread is inside the gate and cannot end yet: the serve
    // thread shuts the socket down (under the registry's lock), so that the peer sees the end at
    // once; the thread, which uses the socket no more once it is cut off, closes it later.
    void shutDownInGate() noexcept {
        beast::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_both, ec);
    }
    // The serve thread's side: the slot to choose and cut by, and the wake-up after a cut.
    slot& place() { return slot_; }
    void wake() noexcept { wait_.wake(); }

    bool inGate = false; // cut off at close while inside the gate; guarded by the registry's lock

  private:
    bool waitForRequest();
    bool send(response& res);
    void finish();

    os::socketWait wait_;
    tcp::socket socket_;
    slot slot_;
    stream io_;
    beast::flat_buffer buf_;
    const serverSettings set_;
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
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return;
    io_.deadline(steady::now() + set_.linger);
    char scratch[4096];
    while (!ec)
        io_.read_some(asio::buffer(scratch), ec);
}

void connection::run(const gate& g) {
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
            if (ec.category() != http::make_error_code(http::error::bad_target).category() ||
                ec == http::error::end_of_stream || ec == http::error::partial_message)
                return;
            response bad = g.malformed(11);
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

} // namespace

struct server::impl : std::enable_shared_from_this<server::impl> {
    explicit impl(const serverSettings& s) : settings(s) {}

    const serverSettings settings;
    // The listener and the connection sockets, used with plain calls only: nobody runs it.
    asio::io_context io;
    std::optional<os::socketWait> listening; // the accept loop's, woken by close()
    std::optional<os::socketWait> spare;     // the next connection's, made before it is accepted
    tcp::acceptor acceptor{io};
    std::uint16_t port = 0;
    std::shared_ptr<const gate> g; // the serve call's gate, shared with the connection threads
    std::atomic<bool> stop{false}; // close() was called

    mutable std::mutex mu;
    std::condition_variable served; // serving went false
    std::condition_variable left;   // a connection left the registry, or close() was called
    bool closed = false;
    bool serving = false;
    bool joining = false; // the serve thread joins the threads that leave
    // The registry: every connection whose thread has not left, with that thread.
    std::unordered_map<std::shared_ptr<connection>, std::thread> open;
    std::vector<std::thread> done; // threads that have left, for the serve thread to join
    std::size_t heldByGate = 0;    // connections in the registry with inGate set
    // The cap in force: maxConnections, lowered when the system ran out of descriptors.
    std::size_t cap = maxConnections; // serve thread only

    // The rest runs on the serve thread.
    void acceptOne();
    void pause();
    void outOfDescriptors();
    void admit(tcp::socket s);
    bool roomForOne(std::unique_lock<std::mutex>& lk);
    void join(std::unique_lock<std::mutex>& lk) noexcept;
    void shutDown() noexcept;
    // These two with mu held.
    bool makeRoom();
    std::size_t live() const;
    // On a connection's thread as it ends.
    void remove(const std::shared_ptr<connection>& c) noexcept;
};

// One turn of the accept loop: a connection if one is waiting, else a wait for the next one (or
// for close()), or the short pause after a failure. The connection's wake-up is made first, so
// that a connection that could not have one waits in the listener's queue, not lost.
void server::impl::acceptOne() {
    if (!spare) {
        auto w = os::socketWait::make();
        if (!w) {
            // Only a system short of descriptors, handles or ports fails this.
            outOfDescriptors();
            return pause();
        }
        spare.emplace(std::move(*w));
    }
    beast::error_code ec;
    tcp::socket s(io);
    acceptor.accept(s, ec);
    if (!ec) return admit(std::move(s));
    if (wouldBlock(ec)) {
        // Nobody waiting: a moment to join the threads that have left.
        {
            std::unique_lock lk(mu);
            join(lk);
        }
        if (!listening->wait(want::read, steady::time_point::max())) pause();
        return;
    }
    if (outOfHandles(ec)) outOfDescriptors();
    pause();
}

// A short pause after a failure, which a connection that leaves (giving its descriptors back)
// or close() ends early.
void server::impl::pause() {
    std::unique_lock lk(mu);
    if (!stop) left.wait_for(lk, acceptPause);
}

// Out of descriptors the connection waits in the listener's queue. From then on the cap stays
// below what the system allows, with room to spare for the rest of the launcher (an import's
// files, a chooser), and connections that only wait for their next request give up their
// places, so that the next accept succeeds.
void server::impl::outOfDescriptors() {
    std::lock_guard lk(mu);
    const std::size_t n = live();
    cap = std::clamp<std::size_t>(n > reserve ? n - reserve : 1, 1, cap);
    while (live() >= cap && makeRoom()) {
    }
}

// Cuts off one open connection for a newcomer, in the order of evictionOrder (lobby/slot.h);
// false when none may be cut off.
bool server::impl::makeRoom() {
    std::vector<connection*> conns;
    std::vector<slot*> slots;
    std::vector<slot::look> seen;
    conns.reserve(open.size());
    slots.reserve(open.size());
    seen.reserve(open.size());
    for (const auto& [c, thread] : open) {
        const slot::look l = c->place().see();
        if (l.phase == phase::cut) continue;
        conns.push_back(c.get());
        slots.push_back(&c->place());
        seen.push_back(l);
    }
    const auto order = evictionOrder(seen, steady::now(), settings.stalled);
    const auto cut = cutFirst(slots, seen, order);
    if (!cut) return false;
    conns[*cut]->wake();
    return true;
}

std::size_t server::impl::live() const {
    std::size_t n = 0;
    for (const auto& [c, t] : open)
        n += c->place().see().phase != phase::cut;
    return n;
}

// Joins the threads that have left, with the lock let go meanwhile; each has ended, or is
// about to, when it gets here.
void server::impl::join(std::unique_lock<std::mutex>& lk) noexcept {
    while (!done.empty()) {
        std::vector<std::thread> ended;
        ended.swap(done);
        lk.unlock();
        for (auto& t : ended)
            t.join();
        lk.lock();
    }
}

// Whether a newcomer may have a place. At the cap, it takes the place of a connection that is
// cut off for it; when none may be, there is no place and the newcomer is closed. The threads of
// connections cut off end at once, and while there are maxConnections + spareThreads of them not
// joined, the newcomer waits for one to end.
bool server::impl::roomForOne(std::unique_lock<std::mutex>& lk) {
    join(lk);
    if (live() >= cap && !makeRoom()) return false;
    while (!stop && open.size() + done.size() >= maxConnections + spareThreads) {
        if (done.empty()) left.wait(lk);
        join(lk);
    }
    return !stop;
}

void server::impl::admit(tcp::socket s) {
    const auto start = steady::now();
    beast::error_code ec;
    s.non_blocking(true, ec);
    if (ec) return;
    os::socketWait w = std::move(*spare);
    spare.reset();
    // A connection whose socket cannot be watched is closed, and nothing else.
    if (w.watch(static_cast<os::socketWait::socket>(s.native_handle()))) {
        s.close(ec);
        return;
    }
    auto c = std::make_shared<connection>(std::move(s), std::move(w), settings, start);
    std::unique_lock lk(mu);
    if (!roomForOne(lk)) return;
    // The thread is made and registered under the lock, so that it is in the registry before
    // it can leave.
    std::thread t([self = shared_from_this(), c] {
        try {
            c->run(*self->g);
        } catch (...) {
            // nothing more to say on this connection
        }
        // Over: from now on it holds no place that a newcomer would have to wait for.
        c->place().cut();
        self->remove(c);
    });
    try {
        open.emplace(c, std::move(t));
    } catch (...) {
        // The thread cannot leave before the lock is let go: cut it off, and let it leave.
        c->place().cut();
        c->wake();
        t.detach();
    }
}

// Closes the connection's socket and takes it out of the registry; on its own thread, which
// then only ends. Its thread goes to the serve thread to be joined, or is detached once serve()
// has returned.
void server::impl::remove(const std::shared_ptr<connection>& c) noexcept {
    try {
        std::lock_guard lk(mu);
        c->close();
        const auto it = open.find(c);
        if (it == open.end()) return; // never registered (see admit)
        std::thread t = std::move(it->second);
        open.erase(it);
        if (c->inGate) --heldByGate;
        if (joining) {
            try {
                done.push_back(std::move(t));
            } catch (...) {
                // no room to remember it: it is detached instead
            }
        }
        if (t.joinable()) t.detach();
        left.notify_all();
    } catch (...) {
    }
}

// At close: the listener closes and every connection is cut off, also one inside the gate.
// Every thread ends at once, except one inside the gate, which ends when the gate returns;
// the others are joined here.
void server::impl::shutDown() noexcept {
    beast::error_code ec;
    acceptor.close(ec);
    std::unique_lock lk(mu);
    for (const auto& [c, t] : open) {
        if (c->place().cut() == phase::busy) {
            c->inGate = true;
            ++heldByGate;
            c->shutDownInGate();
        }
        c->wake();
    }
    while (open.size() > heldByGate) {
        if (done.empty()) left.wait(lk);
        join(lk);
    }
    joining = false; // threads that leave from now on detach themselves
    join(lk);
    serving = false;
    served.notify_all();
}

server::server(std::shared_ptr<impl> p) : p_(std::move(p)) {}

std::expected<std::unique_ptr<server>, std::error_code> server::listen(const serverSettings& s) {
    std::shared_ptr<impl> p;
    try {
        p = std::make_shared<impl>(s);
    } catch (const boost::system::system_error& e) {
        return std::unexpected(stdError(e.code()));
    } catch (...) {
        return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
    }
    const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
    beast::error_code ec;
    p->acceptor.open(ep.protocol(), ec);
    if (!ec) p->acceptor.bind(ep, ec);
    if (!ec) p->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    tcp::endpoint local;
    if (!ec) local = p->acceptor.local_endpoint(ec);
    if (!ec) p->acceptor.non_blocking(true, ec);
    if (ec) return std::unexpected(stdError(ec));
    auto w = os::socketWait::make();
    if (!w) return std::unexpected(w.error());
    if (auto e = w->watch(static_cast<os::socketWait::socket>(p->acceptor.native_handle())))
        return std::unexpected(e);
    p->listening.emplace(std::move(*w));
    p->port = local.port();
    return std::unique_ptr<server>(new server(std::move(p)));
}

server::~server() {
    close();
    std::unique_lock lk(p_->mu);
    p_->served.wait(lk, [&] { return !p_->serving; });
}

std::string server::address() const {
    return "127.0.0.1:" + std::to_string(p_->port);
}

std::size_t server::connections() const {
    std::lock_guard lk(p_->mu);
    return p_->open.size();
}

void server::serve(const gate& g) {
    impl& p = *p_;
    try {
        {
            std::lock_guard lk(p.mu);
            if (p.closed || p.serving) return;
            p.serving = true;
            p.joining = true;
        }
        // Connection threads may outlive this call (and the caller's gate): they share a copy.
        p.g = std::make_shared<const gate>(g);
        while (!p.stop.load()) {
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
        if (p_->closed) return;
        p_->closed = true;
        p_->stop = true;
        if (p_->serving) {
            // The serve thread wakes, closes the listener and cuts every connection off.
            p_->listening->wake();
            p_->left.notify_all();
        } else {
            // Without a serve thread nobody else touches the listener.
            beast::error_code ec;
            p_->acceptor.close(ec);
        }
    } catch (...) {
    }
}

} // namespace lobby
