// The loopback server: a blocking accept loop on the serve thread, and for every connection a
// thread of its own that drives its own io_context, so that each wait can carry a deadline:
// wait for the next request, read its head, judge it, answer, keep alive or close.
//
// Closing from another thread is race-free by construction: a connection's socket is touched
// only by its own thread, except while that thread has parked itself inside the gate (in act),
// when the closer may close the socket under the connection's mutex. While the thread runs its
// io_context, the closer only stops the io_context (which is thread-safe) and the thread then
// closes the socket itself. Everything a connection's thread uses after close() (the
// connection, the registry, a copy of the gate) is held by shared_ptr.
#include "lobby/server.h"

#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_set>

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

class connection {
  public:
    connection() : stream_(ioc_) {}
    tcp::socket& socket() { return stream_.socket(); }

    // The connection's life, on its own thread.
    void run(const gate& g);
    // Cuts the connection off, from any thread.
    void shut();

  private:
    enum class phase { idle, running, parked };

    bool step(); // runs the io_context until the started operation is done; false once shut
    bool park();
    bool unpark();
    bool waitForRequest();
    bool send(response& res);
    void finish();
    void drop();

    asio::io_context ioc_; // first: outlives the stream
    beast::tcp_stream stream_;
    beast::flat_buffer buf_;
    std::mutex mu_;
    phase phase_ = phase::idle;
    bool shut_ = false;
};

bool connection::step() {
    {
        std::lock_guard lk(mu_);
        if (shut_) return false;
        ioc_.restart();
        phase_ = phase::running;
    }
    ioc_.run();
    std::lock_guard lk(mu_);
    phase_ = phase::idle;
    return !shut_;
}

bool connection::park() {
    std::lock_guard lk(mu_);
    if (shut_) return false;
    phase_ = phase::parked;
    return true;
}

bool connection::unpark() {
    std::lock_guard lk(mu_);
    phase_ = phase::idle;
    return !shut_;
}

void connection::shut() {
    std::lock_guard lk(mu_);
    shut_ = true;
    if (phase_ == phase::running) {
        ioc_.stop();
    } else if (phase_ == phase::parked) {
        // The thread waits inside act and touches the socket only after unpark().
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.socket().close(ec);
    }
}

// The idle wait: the first bytes of the next request, within the idle time-out.
bool connection::waitForRequest() {
    stream_.expires_after(idleTimeout);
    beast::error_code ec;
    std::size_t n = 0;
    stream_.async_read_some(buf_.prepare(1024), [&](beast::error_code e, std::size_t k) {
        ec = e;
        n = k;
    });
    if (!step()) return false;
    buf_.commit(n);
    return !ec;
}

bool connection::send(response& res) {
    stream_.expires_never();
    beast::error_code ec;
    http::async_write(stream_, res, [&](beast::error_code e, std::size_t) { ec = e; });
    return step() && !ec;
}

// Closes after an answer that ends the connection: our side first, then whatever the peer
// still sends is read for a short while, so that closing with unread bytes (a refused body)
// does not reset the connection before the peer has read the answer.
void connection::finish() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(lingerTime);
    char scratch[4096];
    while (!ec) {
        stream_.async_read_some(asio::buffer(scratch),
                                [&](beast::error_code e, std::size_t) { ec = e; });
        if (!step()) break;
    }
    drop();
}

void connection::drop() {
    std::lock_guard lk(mu_);
    beast::error_code ec;
    stream_.socket().close(ec);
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
        stream_.expires_after(headerTimeout);
        beast::error_code ec;
        http::async_read_header(stream_, buf_, parser,
                                [&](beast::error_code e, std::size_t) { ec = e; });
        if (!step()) return drop();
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
        if (!park()) return drop();
        response res = g.answer(req);
        if (!unpark()) return drop();
        res.keep_alive(req.keep_alive() && !bodyFollows(parser));
        if (!send(res)) return drop(); // the page has gone away
        if (res.need_eof()) return finish();
    }
}

// The open connections and the state that the serve thread and close() share.
struct registry {
    std::mutex mu;
    std::condition_variable served; // serving went false
    bool closed = false;
    bool serving = false;
    std::unordered_set<std::shared_ptr<connection>> open;

    void remove(const std::shared_ptr<connection>& c) {
        std::lock_guard lk(mu);
        open.erase(c);
    }
};

} // namespace

struct server::impl {
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
    std::uint16_t port = 0;
    std::shared_ptr<registry> reg = std::make_shared<registry>();
};

server::server(std::unique_ptr<impl> p) : p_(std::move(p)) {}

std::expected<std::unique_ptr<server>, std::error_code> server::listen() {
    auto p = std::make_unique<impl>();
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
    std::unique_lock lk(p_->reg->mu);
    p_->reg->served.wait(lk, [&] { return !p_->reg->serving; });
}

std::string server::address() const {
    return "127.0.0.1:" + std::to_string(p_->port);
}

std::size_t server::connections() const {
    std::lock_guard lk(p_->reg->mu);
    return p_->reg->open.size();
}

void server::serve(const gate& g) {
    const auto reg = p_->reg;
    {
        std::lock_guard lk(reg->mu);
        if (reg->closed || reg->serving) return;
        reg->serving = true;
    }
    // Connection threads may outlive this call (and the caller's gate): they share a copy.
    const auto shared = std::make_shared<const gate>(g);
    for (;;) {
        // A fresh io_context per connection, and the accept goes straight into its socket.
        auto c = std::make_shared<connection>();
        beast::error_code ec;
        p_->acceptor.accept(c->socket(), ec);
        std::unique_lock lk(reg->mu);
        if (reg->closed) break;
        if (ec) {
            lk.unlock();
            std::this_thread::sleep_for(acceptPause);
            continue;
        }
        reg->open.insert(c);
        lk.unlock();
        try {
            std::thread([reg, c, shared] {
                try {
                    c->run(*shared);
                } catch (...) {
                    c->shut(); // nothing more to say on this connection
                }
                reg->remove(c);
            }).detach();
        } catch (...) {
            reg->remove(c); // no thread to be had: the connection closes with c
        }
    }
    beast::error_code ec;
    p_->acceptor.close(ec);
    std::lock_guard lk(reg->mu);
    reg->serving = false;
    reg->served.notify_all();
}

void server::close() {
    const auto reg = p_->reg;
    std::vector<std::shared_ptr<connection>> cut;
    bool wake = false;
    {
        std::lock_guard lk(reg->mu);
        if (reg->closed) return;
        reg->closed = true;
        cut.assign(reg->open.begin(), reg->open.end());
        wake = reg->serving;
        if (!wake) {
            beast::error_code ec;
            p_->acceptor.close(ec); // nobody accepts, so nobody else touches it
        }
    }
    for (const auto& c : cut)
        c->shut();
    if (wake) {
        // The serve thread sits in a blocking accept: one connection of our own wakes it, and
        // it then sees the flag and closes the listener itself.
        asio::io_context io;
        tcp::socket s(io);
        s.async_connect({asio::ip::make_address_v4("127.0.0.1"), p_->port},
                        [](beast::error_code) {});
        io.run_for(1s);
    }
}

} // namespace lobby
