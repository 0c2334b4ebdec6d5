// The loopback server: one io_context for the whole server, run by the serve thread, which
// accepts and carries out every socket operation; and for every connection a thread of its own
// that goes through the session in order (wait for the next request, read its head, judge it,
// answer, keep alive or close), handing each operation to the serve thread and waiting for it
// to complete. A connection thus costs its socket and its thread: the descriptors and threads
// of the io_context (epoll, eventfd and timerfd on Linux; the completion port and its timer
// thread on Windows) are there once.
//
// Every socket is touched on the serve thread only, so cutting a connection off (to make room,
// or at close) is a plain close there: the operation in progress completes with an error and
// the connection's thread ends at its next step. A connection's thread never returns while an
// operation it started may still run, since that operation refers to the thread's own request
// and answer. Once the serve thread has stopped for good it wakes every connection thread that
// still waits, and nothing it started runs any more. What a connection thread uses after
// close() (its connection, the server's state with the io_context, a copy of the gate) is held
// by shared_ptr.
#include "lobby/server.h"

#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

namespace lobby {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto idleTimeout = 30s;  // a kept-alive connection waits this long for a request
constexpr auto headerTimeout = 6s; // a request's head arrives in full within this
constexpr auto lingerTime = 500ms; // after a closing answer, what the peer still sends is read
constexpr auto acceptPause = 20ms; // after a failed accept (out of handles, say)

std::error_code stdError(const beast::error_code& ec) {
    return {ec.value(), std::system_category()};
}

// A request that declares a body (never read), so the connection cannot carry another one.
bool bodyFollows(const http::request_parser<http::empty_body>& p) {
    return p.chunked() || p.content_length().value_or(0) > 0 ||
           p.get().find(http::field::transfer_encoding) != p.get().end();
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Whether the request passes the gate's host and prefix tests: the one Host header is the
// listener's address, and the path without its query decodes and then begins with the prefix.
// Only then may its connection carry another request; the 404 of either test is the last
// answer on its connection, so a peer without the token is never kept alive.
bool inTokenFolder(const request& req, const gate& g) {
    if (req.count(http::field::host) != 1) return false;
    const auto host = req[http::field::host];
    if (std::string_view(host.data(), host.size()) != g.address()) return false;
    const auto target = req.target();
    std::string_view raw(target.data(), target.size());
    raw = raw.substr(0, raw.find('?'));
    const std::string_view prefix = g.prefix();
    std::size_t matched = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '%') {
            if (i + 2 >= raw.size()) return false;
            const int hi = hexValue(raw[i + 1]), lo = hexValue(raw[i + 2]);
            if (hi < 0 || lo < 0) return false;
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        if (matched < prefix.size() && c != prefix[matched++]) return false;
    }
    return matched == prefix.size();
}

// Orders the waits for a request: a smaller value has waited longer. 0 marks a connection that
// is closing anyway, the first to give up its place.
std::atomic<std::uint64_t> waitClock{1};

bool outOfHandles(const beast::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory ||
           ec == boost::system::errc::too_many_files_open_in_system;
}

class connection : public std::enable_shared_from_this<connection> {
  public:
    connection(tcp::socket s, std::uint64_t since) : stream_(std::move(s)), since_(since) {}

    // The connection's life, on its own thread.
    void run(const gate& g);
    // Closes the socket if it is still open; on the connection's thread, at its end.
    void drop();

    // On the serve thread only.
    bool isCut() const { return cut_; }
    bool waiting() const { return waiting_; }
    std::uint64_t since() const { return since_; }
    // Closes the socket: what is in progress completes with an error, and the connection's
    // thread ends at its next step (a command inside act first finishes).
    void cutOff() noexcept;
    // The serve thread has stopped for good: nothing started on it completes any more.
    void halt() noexcept;

  private:
    template <class Start> bool perform(Start&& start, beast::error_code& ec);
    void complete(std::uint64_t op, beast::error_code ec);
    bool waitForRequest();
    bool send(response& res);
    void finish();

    beast::tcp_stream stream_;
    beast::flat_buffer buf_;

    // Serve thread only.
    bool cut_ = false;
    bool waiting_ = true; // waiting for a request (or closing): may be cut off to make room
    std::uint64_t since_;

    // Between the connection's thread and the serve thread.
    std::mutex mu_;
    std::condition_variable cv_;
    bool shut_ = false;   // cut off: nothing more is started
    bool halted_ = false; // the serve thread is gone
    std::uint64_t op_ = 0;
    bool done_ = false;
    beast::error_code ec_;
};

// Runs start(done) on the serve thread and waits until done(ec, ...) has been called there;
// false when the connection was cut off or the server stopped meanwhile.
template <class Start> bool connection::perform(Start&& start, beast::error_code& ec) {
    std::uint64_t op;
    {
        std::lock_guard lk(mu_);
        if (shut_ || halted_) return false;
        op = ++op_;
        done_ = false;
    }
    // `start` lives in this frame, which outlasts the posted work: either it runs and this
    // thread waits for its end, or it never runs (the server stopped first).
    try {
        asio::post(stream_.get_executor(), [self = shared_from_this(), &start, op] {
            auto done = [self, op](beast::error_code e, std::size_t = 0) {
                self->complete(op, e);
            };
            if (self->cut_) return done(asio::error::operation_aborted);
            try {
                start(done);
            } catch (...) {
                done(asio::error::operation_aborted);
            }
        });
    } catch (...) {
        return false; // nothing could be handed over: the socket closes with the connection
    }
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return done_ || halted_; });
    ec = ec_;
    return done_ && !shut_;
}

void connection::complete(std::uint64_t op, beast::error_code ec) {
    std::lock_guard lk(mu_);
    if (op != op_ || done_) return;
    ec_ = ec;
    done_ = true;
    cv_.notify_one();
}

void connection::cutOff() noexcept {
    cut_ = true;
    try {
        {
            std::lock_guard lk(mu_);
            shut_ = true;
        }
        stream_.close();
    } catch (...) {
        // the socket is closed with the connection at the latest
    }
}

void connection::halt() noexcept {
    try {
        std::lock_guard lk(mu_);
        halted_ = true;
        shut_ = true;
        cv_.notify_all();
    } catch (...) {
    }
}

// The idle wait: the first bytes of the next request, within the idle time-out.
bool connection::waitForRequest() {
    beast::error_code ec;
    return perform(
               [this](auto done) {
                   waiting_ = true;
                   since_ = waitClock++;
                   stream_.expires_after(idleTimeout);
                   stream_.async_read_some(buf_.prepare(1024),
                                           [this, done](beast::error_code e, std::size_t n) {
                                               buf_.commit(n);
                                               since_ = waitClock++; // a request is arriving
                                               done(e);
                                           });
               },
               ec) &&
           !ec;
}

bool connection::send(response& res) {
    beast::error_code ec;
    return perform(
               [this, &res](auto done) {
                   waiting_ = false;
                   stream_.expires_never();
                   http::async_write(stream_, res, done);
               },
               ec) &&
           !ec;
}

// Closes after an answer that ends the connection: our side first, then whatever the peer
// still sends is read for a short while, so that closing with unread bytes (a refused body)
// does not reset the connection before the peer has read the answer.
void connection::finish() {
    beast::error_code ec;
    bool open = perform(
        [this](auto done) {
            beast::error_code e;
            stream_.socket().shutdown(tcp::socket::shutdown_send, e);
            waiting_ = true;
            since_ = 0;
            stream_.expires_after(lingerTime);
            done(e);
        },
        ec);
    char scratch[4096];
    while (open && !ec)
        open = perform(
            [this, &scratch](auto done) { stream_.async_read_some(asio::buffer(scratch), done); },
            ec);
    drop();
}

void connection::drop() {
    beast::error_code ec;
    perform(
        [this](auto done) {
            beast::error_code e;
            stream_.socket().close(e);
            done(e);
        },
        ec);
}

void connection::run(const gate& g) {
    for (bool first = true;; first = false) {
        // A fresh connection has its request head within the header time-out from the start;
        // a kept-alive one first waits for the next request, unless it is already buffered.
        if (!first && buf_.size() == 0 && !waitForRequest()) return drop();

        http::request_parser<http::empty_body> parser;
        // The body is never read, only its length judged. (Boost 1.74 compares a length with an
        // unset limit as always exceeding it, so the limit is the largest value, not none.)
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        beast::error_code ec;
        const bool read = perform(
            [this, &parser](auto done) {
                stream_.expires_after(headerTimeout);
                http::async_read_header(stream_, buf_, parser,
                                        [this, done](beast::error_code e, std::size_t) {
                                            if (!e) waiting_ = false; // into the gate
                                            done(e);
                                        });
            },
            ec);
        if (!read) return drop();
        if (ec) {
            // The peer went away or was too slow: nothing to answer.
            if (ec.category() != http::make_error_code(http::error::bad_target).category() ||
                ec == http::error::end_of_stream || ec == http::error::partial_message)
                return drop();
            response bad = g.malformed(11);
            bad.keep_alive(false);
            send(bad);
            return finish();
        }

        const auto& req = parser.get();
        response res = g.answer(req);
        res.keep_alive(req.keep_alive() && !bodyFollows(parser) && inTokenFolder(req, g));
        if (!send(res)) return drop(); // the page has gone away, or the server closed
        if (res.need_eof()) return finish();
    }
}

} // namespace

struct server::impl : std::enable_shared_from_this<server::impl> {
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
    asio::steady_timer pause{ioc};
    std::uint16_t port = 0;
    std::shared_ptr<const gate> g; // the serve call's gate, shared with the connection threads

    mutable std::mutex mu;
    std::condition_variable served; // serving went false
    bool closed = false;
    bool serving = false;
    std::unordered_set<std::shared_ptr<connection>> open;

    // The rest runs on the serve thread.
    void accept() noexcept;
    void retry() noexcept;
    void accepted(const beast::error_code& ec, tcp::socket s) noexcept;
    void admit(tcp::socket s);
    bool makeRoom();
    std::size_t live() const;
    void windDown() noexcept;
    void remove(const std::shared_ptr<connection>& c) noexcept;
};

void server::impl::accept() noexcept {
    try {
        acceptor.async_accept(
            [this](beast::error_code ec, tcp::socket s) { accepted(ec, std::move(s)); });
    } catch (...) {
        retry();
    }
}

// Accepting again after the short pause.
void server::impl::retry() noexcept {
    try {
        pause.expires_after(acceptPause);
        pause.async_wait([this](beast::error_code ec) {
            if (!ec) accept();
        });
    } catch (...) {
        // Not even a timer can be had: nothing is left to accept with.
    }
}

void server::impl::accepted(const beast::error_code& ec, tcp::socket s) noexcept {
    if (ec == asio::error::operation_aborted) return; // the listener was closed
    if (ec) {
        // Out of descriptors the connection waits in the listener's queue; one that only
        // waits for its next request gives up its place, and the accept is tried again.
        try {
            if (outOfHandles(ec)) makeRoom();
        } catch (...) {
        }
        return retry();
    }
    try {
        admit(std::move(s));
    } catch (...) {
        // nothing to be had for this connection: it closes with its socket
    }
    accept();
}

std::size_t server::impl::live() const {
    std::lock_guard lk(mu);
    std::size_t n = 0;
    for (const auto& c : open)
        n += c->isCut() ? 0 : 1;
    return n;
}

// Cuts off the open connection that has waited longest for its next request; false when
// every one is inside the gate or writing an answer.
bool server::impl::makeRoom() {
    std::shared_ptr<connection> oldest;
    {
        std::lock_guard lk(mu);
        for (const auto& c : open)
            if (!c->isCut() && c->waiting() && (!oldest || c->since() < oldest->since()))
                oldest = c;
    }
    if (!oldest) return false;
    oldest->cutOff();
    return true;
}

void server::impl::admit(tcp::socket s) {
    // At the cap, a newcomer takes the place of the longest idle; when none is idle, the
    // newcomer is closed.
    if (live() >= maxConnections && !makeRoom()) return;
    auto c = std::make_shared<connection>(std::move(s), waitClock++);
    {
        std::lock_guard lk(mu);
        open.insert(c);
    }
    try {
        std::thread([self = shared_from_this(), c] {
            try {
                c->run(*self->g);
            } catch (...) {
                c->drop(); // nothing more to say on this connection
            }
            self->remove(c);
        }).detach();
    } catch (...) {
        remove(c); // no thread to be had
        c->cutOff();
    }
}

void server::impl::remove(const std::shared_ptr<connection>& c) noexcept {
    try {
        std::lock_guard lk(mu);
        open.erase(c);
    } catch (...) {
    }
}

// After the io_context has stopped: closes the listener and every socket, lets what was in
// progress complete, then wakes every connection thread that still waits.
void server::impl::windDown() noexcept {
    beast::error_code ec;
    acceptor.close(ec);
    std::vector<std::shared_ptr<connection>> all;
    try {
        pause.cancel();
        std::lock_guard lk(mu);
        all.assign(open.begin(), open.end());
    } catch (...) {
    }
    for (const auto& c : all)
        c->cutOff();
    ioc.restart();
    for (;;) {
        try {
            ioc.poll();
            break;
        } catch (...) {
        }
    }
    for (const auto& c : all)
        c->halt();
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
        }
        // Connection threads may outlive this call (and the caller's gate): they share a copy.
        p.g = std::make_shared<const gate>(g);
        const auto work = asio::make_work_guard(p.ioc);
        p.accept();
        // Only close() stops it; a handler's exception is dropped and serving goes on.
        for (;;) {
            try {
                p.ioc.run();
                break;
            } catch (...) {
            }
        }
    } catch (...) {
        // no copy of the gate: nothing is served
    }
    p.windDown();
    std::lock_guard lk(p.mu);
    p.serving = false;
    p.served.notify_all();
}

void server::close() noexcept {
    try {
        std::lock_guard lk(p_->mu);
        if (p_->closed) return;
        p_->closed = true;
        if (p_->serving) {
            p_->ioc.stop(); // the serve thread closes the listener and every connection
        } else {
            beast::error_code ec;
            p_->acceptor.close(ec); // nobody accepts, so nobody else touches it
        }
    } catch (...) {
    }
}

} // namespace lobby
