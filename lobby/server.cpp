// The loopback server. The serve thread accepts on a non-blocking listener (waiting for the
// next connection a slice at a time, so that it sees close(), and pausing shortly when the
// system is out of handles); every connection then has a thread of its own that goes through
// the session in order (wait for the next request, read its head, judge it, answer, keep alive
// or close) with plain socket calls on a non-blocking socket, waiting for it with the deadline
// of the step. A connection thus costs its socket and its thread: the sockets belong to one
// io_context that nobody runs, so there is no reactor, timer or helper thread per connection,
// and nothing on the accept or close path makes a socket of its own.
//
// Cutting a connection off (to make room, or at close) marks it and shuts its socket down from
// the serve thread; the connection's thread sees either the shut socket or the mark (its
// waits last at most a slice of time) and ends at its next step, or, inside act, once act has
// returned. The connection's thread closes its socket as it leaves the registry, under the
// registry's lock, and the serve thread shuts down only sockets that are in the registry, under
// the same lock: a descriptor is never shut down after it may have been reused. A connection
// cut off keeps its thread until that thread notices (at once where the shut-down socket wakes
// its wait, within a slice where it does not, as under Wine). The serve thread joins every
// connection thread that has left, so it knows when the thread has really ended; connections
// cut off and threads not joined yet count with the live ones, and a newcomer waits for them
// when they are maxThreads, so the threads stay bounded however fast a peer makes room. A
// thread that leaves after serve() has returned detaches itself. What a connection thread uses
// after close() (its connection, the server's state, a copy of the gate) is held by shared_ptr.
#include "lobby/server.h"

#include <utility>

#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace lobby {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto idleTimeout = 30s;  // a kept-alive connection waits this long for a request
constexpr auto headerTimeout = 6s; // a request's head arrives in full within this
constexpr auto lingerTime = 500ms; // after a closing answer, what the peer still sends is read
constexpr auto acceptPause = 20ms; // after a failed accept (out of handles, say)
constexpr std::size_t reserve = 8; // descriptors left to the rest of the launcher when short
// The longest single wait of a connection thread: a cut-off connection whose thread did not
// wake up from the shut-down socket itself notices its mark after this at the latest.
constexpr auto slice = 200ms;
// How long a newcomer waits for threads of connections cut off to leave when the registry is
// full; they leave within a slice, so this only covers a loaded machine.
constexpr auto roomWait = 1s;

std::error_code stdError(const beast::error_code& ec) {
    return {ec.value(), std::system_category()};
}

// A request that declares a body (never read), so the connection cannot carry another one.
bool bodyFollows(const http::request_parser<http::empty_body>& p) {
    return p.chunked() || p.content_length().value_or(0) > 0 ||
           p.get().find(http::field::transfer_encoding) != p.get().end();
}

// When a connection began to wait for its next request: a smaller value has waited longer.
// `busy` marks a connection inside the gate or writing, which is never cut off to make room;
// `closing` one that has sent its last answer, the first to give up its place.
constexpr std::uint64_t busy = 0, closing = 1;
std::atomic<std::uint64_t> waitClock{2};

bool outOfHandles(const beast::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec == boost::system::errc::too_many_files_open_in_system;
}

// The socket of one connection as the session uses it, with the deadline of the current step:
// Beast's reads and writes call read_some and write_some here, which wait on the socket (in
// slices) until it is ready, the deadline has passed (timed_out) or the connection was cut
// off (operation_aborted).
class timedSocket {
  public:
    timedSocket(tcp::socket& s, const std::atomic<bool>& cut) : s_(s), cut_(cut) {}
    using executor_type = tcp::socket::executor_type;
    executor_type get_executor() { return s_.get_executor(); }

    void expiresAfter(steady::duration d) { deadline_ = steady::now() + d; }
    void expiresNever() { deadline_ = steady::time_point::max(); }

    template <class Buffers> std::size_t read_some(const Buffers& b, beast::error_code& ec) {
        return transfer([&] { return s_.read_some(b, ec); }, ec, false);
    }
    template <class Buffers> std::size_t read_some(const Buffers& b) {
        beast::error_code ec;
        const std::size_t n = read_some(b, ec);
        if (ec) throw beast::system_error(ec);
        return n;
    }
    template <class Buffers> std::size_t write_some(const Buffers& b, beast::error_code& ec) {
        return transfer([&] { return s_.write_some(b, ec); }, ec, true);
    }
    template <class Buffers> std::size_t write_some(const Buffers& b) {
        beast::error_code ec;
        const std::size_t n = write_some(b, ec);
        if (ec) throw beast::system_error(ec);
        return n;
    }

  private:
    template <class Op> std::size_t transfer(Op op, beast::error_code& ec, bool writing) {
        for (;;) {
            if (cut_.load()) {
                ec = asio::error::operation_aborted;
                return 0;
            }
            const std::size_t n = op();
            if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
            const auto now = steady::now();
            if (now >= deadline_) {
                ec = asio::error::timed_out;
                return 0;
            }
            const auto wait = std::min<steady::duration>(slice, deadline_ - now);
            const int ms =
                static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
            beast::error_code pe;
            namespace ops = asio::detail::socket_ops;
            if (writing) {
                ops::poll_write(s_.native_handle(), 0, ms, pe);
            } else {
                ops::poll_read(s_.native_handle(), 0, ms, pe);
            }
            if (pe && pe != asio::error::interrupted) {
                ec = pe;
                return 0;
            }
        }
    }

    tcp::socket& s_;
    const std::atomic<bool>& cut_;
    steady::time_point deadline_ = steady::time_point::max();
};

class connection {
  public:
    connection(tcp::socket s) : socket_(std::move(s)), io_(socket_, cut_) {}

    // The connection's life, on its own thread. The socket is left open for close().
    void run(const gate& g);
    // Closes the socket; on the connection's thread, as it leaves the registry.
    void close() noexcept {
        beast::error_code ec;
        socket_.close(ec);
    }

    std::uint64_t since() const { return since_.load(); }
    bool isCut() const { return cut_.load(); }
    // Cuts the connection off if it is waiting for its next request (or closing); with
    // evenBusy, also while it is inside the gate or writing. False if it was busy, or cut off
    // already.
    bool cutOff(bool evenBusy) noexcept;

  private:
    bool wait(std::uint64_t since);
    bool enter();
    bool waitForRequest();
    bool send(response& res);
    void finish();

    tcp::socket socket_;
    std::atomic<bool> cut_{false};
    timedSocket io_;
    beast::flat_buffer buf_;
    std::mutex mu_; // orders the step into the gate against a cut that makes room
    std::atomic<std::uint64_t> since_{waitClock++};
};

bool connection::cutOff(bool evenBusy) noexcept {
    try {
        std::lock_guard lk(mu_);
        if (!evenBusy && (since_.load() == busy || cut_)) return false;
        cut_ = true;
        beast::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_both, ec);
    } catch (...) {
    }
    return true;
}

// Marks the connection as waiting (since the given moment); false once it was cut off.
bool connection::wait(std::uint64_t since) {
    std::lock_guard lk(mu_);
    since_ = since;
    return !cut_;
}

// Out of the waiting into the gate: from here on no newcomer takes the connection's place.
bool connection::enter() {
    std::lock_guard lk(mu_);
    since_ = busy;
    return !cut_;
}

// The idle wait: the first bytes of the next request, within the idle time-out.
bool connection::waitForRequest() {
    if (!wait(waitClock++)) return false;
    io_.expiresAfter(idleTimeout);
    beast::error_code ec;
    const std::size_t n = io_.read_some(buf_.prepare(1024), ec);
    buf_.commit(n);
    return !ec && wait(waitClock++); // a request is arriving
}

bool connection::send(response& res) {
    io_.expiresNever();
    beast::error_code ec;
    http::write(io_, res, ec);
    return !ec;
}

// Closes after an answer that ends the connection: our side first, then whatever the peer
// still sends is read for a short while, so that closing with unread bytes (a refused body)
// does not reset the connection before the peer has read the answer.
void connection::finish() {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (!wait(closing)) return;
    io_.expiresAfter(lingerTime);
    char scratch[4096];
    while (!ec)
        io_.read_some(asio::buffer(scratch), ec);
}

void connection::run(const gate& g) {
    beast::error_code ec;
    socket_.non_blocking(true, ec);
    if (ec) return;
    for (bool first = true;; first = false) {
        // A fresh connection has its request head within the header time-out from the start;
        // a kept-alive one first waits for the next request, unless it is already buffered.
        if (!first && buf_.size() == 0 && !waitForRequest()) return;

        http::request_parser<http::empty_body> parser;
        // The body is never read, only its length judged. (Boost 1.74 compares a length with an
        // unset limit as always exceeding it, so the limit is the largest value, not none.)
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        io_.expiresAfter(headerTimeout);
        http::read_header(io_, buf_, parser, ec);
        if (ec) {
            // The peer went away or was too slow: nothing to answer.
            if (ec.category() != http::make_error_code(http::error::bad_target).category() ||
                ec == http::error::end_of_stream || ec == http::error::partial_message)
                return;
            response bad = g.malformed(11);
            bad.keep_alive(false);
            if (enter()) send(bad);
            return finish();
        }
        if (!enter()) return;

        const auto& req = parser.get();
        response res = g.answer(req);
        // Only a request in the token folder may keep its connection: the 404 of the host or
        // prefix test is the last answer on it, so a peer without the token is never kept alive.
        res.keep_alive(req.keep_alive() && !bodyFollows(parser) && g.inTokenFolder(req));
        if (!send(res)) return; // the page has gone away, or the server closed
        if (res.need_eof()) return finish();
    }
}

} // namespace

struct server::impl : std::enable_shared_from_this<server::impl> {
    // The listener and the connection sockets, used with plain calls only: nobody runs it.
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::uint16_t port = 0;
    std::shared_ptr<const gate> g; // the serve call's gate, shared with the connection threads
    std::atomic<bool> stop{false}; // close() was called

    mutable std::mutex mu;
    std::condition_variable served; // serving went false
    std::condition_variable left;   // a connection left the registry
    bool closed = false;
    bool serving = false;
    bool joining = false; // the serve thread joins the threads that leave
    // The registry: every connection whose thread has not left, with that thread.
    std::unordered_map<std::shared_ptr<connection>, std::thread> open;
    std::vector<std::thread> done; // threads that have left, for the serve thread to join
    // The cap in force: maxConnections, lowered when the system ran out of descriptors.
    std::size_t cap = maxConnections; // serve thread only

    // The rest runs on the serve thread.
    void acceptOne();
    void outOfDescriptors();
    void admit(tcp::socket s);
    bool roomForOne(std::unique_lock<std::mutex>& lk);
    void join(std::unique_lock<std::mutex>& lk) noexcept;
    // These two with mu held.
    bool makeRoom();
    std::size_t live() const;
    void cutAll() noexcept;
    void remove(const std::shared_ptr<connection>& c) noexcept;
};

// One turn of the accept loop: a connection if one is waiting, else a wait of at most a slice
// for one (so that close() is seen), or the short pause after a failure.
void server::impl::acceptOne() {
    beast::error_code ec;
    tcp::socket s(io);
    acceptor.accept(s, ec);
    if (!ec) return admit(std::move(s));
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
        // Nobody waiting: a moment to join the threads that have left.
        {
            std::unique_lock lk(mu);
            join(lk);
        }
        const int ms = static_cast<int>(std::chrono::milliseconds(slice).count());
        asio::detail::socket_ops::poll_read(acceptor.native_handle(), 0, ms, ec);
        return;
    }
    if (outOfHandles(ec)) outOfDescriptors();
    std::this_thread::sleep_for(acceptPause);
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

// Cuts off the open connection that has waited longest for its next request (a closing one
// first); false when every one is inside the gate or writing an answer.
bool server::impl::makeRoom() {
    std::vector<std::pair<std::uint64_t, connection*>> waiting;
    waiting.reserve(open.size());
    for (const auto& [c, thread] : open)
        if (const std::uint64_t t = c->since(); t != busy && !c->isCut())
            waiting.emplace_back(t, c.get());
    std::sort(waiting.begin(), waiting.end());
    for (const auto& [t, c] : waiting)
        if (c->cutOff(false)) return true;
    return false;
}

std::size_t server::impl::live() const {
    std::size_t n = 0;
    for (const auto& [c, t] : open)
        n += c->isCut() ? 0 : 1;
    return n;
}

// Joins the threads that have left, with the lock let go meanwhile; each has ended, or is
// about to, when it gets here. (Joining is not free under Wine, so it waits for a quiet
// moment or for the bound.)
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

// Whether a newcomer may have a place. At the cap, it takes the place of the longest idle,
// which is cut off; when none is idle (every one is inside the gate or writing), there is no
// place and the newcomer is closed. While there are maxThreads connection threads (live, cut
// off, or not joined yet), the newcomer waits for some to end, and is closed if none ends in
// time.
bool server::impl::roomForOne(std::unique_lock<std::mutex>& lk) {
    if (live() >= cap && !makeRoom()) return false;
    const auto until = steady::now() + roomWait;
    while (open.size() + done.size() >= maxThreads) {
        if (done.empty() && !left.wait_until(lk, until, [&] { return !done.empty(); }))
            return false;
        join(lk);
    }
    return true;
}

void server::impl::admit(tcp::socket s) {
    std::unique_lock lk(mu);
    if (!roomForOne(lk)) return;
    auto c = std::make_shared<connection>(std::move(s));
    // The thread is made and registered under the lock, so that it is in the registry before
    // it can leave.
    std::thread t([self = shared_from_this(), c] {
        try {
            c->run(*self->g);
        } catch (...) {
            // nothing more to say on this connection
        }
        self->remove(c);
    });
    try {
        open.emplace(c, std::move(t));
    } catch (...) {
        // The thread cannot leave before the lock is let go: cut it off, and let it leave.
        c->cutOff(true);
        t.detach();
    }
}

// Takes the connection out of the registry and closes its socket; on its own thread, which
// then only ends. Its thread goes to the serve thread to be joined, or is detached once
// serve() has returned.
void server::impl::remove(const std::shared_ptr<connection>& c) noexcept {
    try {
        std::lock_guard lk(mu);
        c->close();
        const auto it = open.find(c);
        if (it == open.end()) return; // never registered (see admit)
        std::thread t = std::move(it->second);
        open.erase(it);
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

// At close: every open connection is cut off, also one inside act.
void server::impl::cutAll() noexcept {
    try {
        std::lock_guard lk(mu);
        for (const auto& [c, t] : open)
            c->cutOff(true);
    } catch (...) {
    }
}

server::server(std::shared_ptr<impl> p) : p_(std::move(p)) {}

std::expected<std::unique_ptr<server>, std::error_code> server::listen() {
    std::shared_ptr<impl> p;
    try {
        p = std::make_shared<impl>();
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
    if (ec) return std::unexpected(stdError(ec));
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
        beast::error_code ec;
        p.acceptor.non_blocking(true, ec);
        while (!ec && !p.stop.load()) {
            try {
                p.acceptOne();
            } catch (...) {
                // nothing to be had for this connection: it closes with its socket
                std::this_thread::sleep_for(acceptPause);
            }
        }
    } catch (...) {
        // no copy of the gate: nothing is served
    }
    // Closed: the listener closes, and every connection is cut off.
    beast::error_code ec;
    p.acceptor.close(ec);
    p.cutAll();
    std::unique_lock lk(p.mu);
    p.joining = false; // threads that leave from now on detach themselves
    p.join(lk);
    p.serving = false;
    p.served.notify_all();
}

void server::close() noexcept {
    try {
        std::lock_guard lk(p_->mu);
        if (p_->closed) return;
        p_->closed = true;
        // A serve thread sees this within a slice, then closes the listener and cuts every
        // connection off; without one, nobody else touches the listener.
        p_->stop = true;
        if (!p_->serving) {
            beast::error_code ec;
            p_->acceptor.close(ec);
        }
    } catch (...) {
    }
}

} // namespace lobby
