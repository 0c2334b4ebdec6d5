// How soon a connection that the server cuts off is over, the server and its peers in this one
// process (built for Linux and Windows; bench/cutoff.sh runs both, the Windows build under Wine):
//
//   cutoff [rounds]
//
// Eviction: the cap is filled with kept-alive connections, each waiting for its next request;
// then, round after round, a newcomer connects and asks, and the connection that has waited
// longest is cut off for it. Timed from the newcomer's connect to the moment its peer sees the
// end (its thread has closed the socket, as the last thing it does for it, and is free for the
// next connection). close(): one connection open, or the cap filled the same way, then close()
// is called. Timed to the moment serve() has returned (every connection thread has ended and
// been joined) and to the last peer's end.
// Prints the median, the 90th percentile and the most of each, in milliseconds.
#include <utility>

#include "lobby/lobby.h"
#include "lobby/server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms(clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

struct figures {
    std::vector<double> v;
    void print(const char* what) {
        std::sort(v.begin(), v.end());
        if (v.empty()) return;
        const auto at = [&](double q) {
            return v[std::min(v.size() - 1,
                              static_cast<std::size_t>(q * static_cast<double>(v.size())))];
        };
        std::printf("%-44s %6zu %9.2f %9.2f %9.2f\n", what, v.size(), at(0.5), at(0.9), v.back());
    }
};

// A server over a lobby whose commands do nothing, on a thread of its own.
struct served {
    lobby::lobby l;
    std::unique_ptr<lobby::server> srv;
    std::unique_ptr<lobby::gate> g;
    std::thread thread;
    std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef";
    std::uint16_t port = 0;

    served() {
        l.u.cache = "/nonexistent/quarn-bench/Versionen";
        l.dir = "/nonexistent/quarn-bench";
        l.pick = [] { return std::string(); };
        l.start = [](const std::string&) { return std::make_error_code(std::errc::not_supported); };
        auto s = lobby::server::listen();
        if (!s) {
            std::fprintf(stderr, "cutoff: can't listen: %s\n", s.error().message().c_str());
            std::exit(1);
        }
        srv = std::move(*s);
        const std::string a = srv->address();
        port = static_cast<std::uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
        g = std::make_unique<lobby::gate>(l.handler(a, token));
        thread = std::thread([this] { srv->serve(*g); });
    }
    ~served() {
        srv->close();
        if (thread.joinable()) thread.join();
        while (srv->connections() > 0)
            std::this_thread::sleep_for(1ms);
    }
    std::string get() const {
        return "GET /" + token + "/ HTTP/1.1\r\nHost: " + srv->address() + "\r\n\r\n";
    }
};

// Peers on one io_context: each asks once and then waits for the end of its connection, whose
// moment is recorded.
class peers {
  public:
    explicit peers(const served& s) : s_(s) {
        runner_ = std::thread([this] {
            auto keep = asio::make_work_guard(io_);
            io_.run();
        });
    }
    ~peers() {
        io_.stop();
        runner_.join();
    }

    // Connects, asks and reads the answer's head; then the peer waits for the end.
    void add() {
        auto p = std::make_shared<peer>(io_);
        p->s.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), s_.port));
        asio::write(p->s, asio::buffer(s_.get()));
        asio::read_until(p->s, p->in, "\r\n\r\n");
        watch(p);
    }
    // The moments at which peers saw their ends, since the last call.
    std::vector<clock::time_point> ends() {
        std::lock_guard lk(mu_);
        return std::exchange(ends_, {});
    }
    std::size_t open() const { return open_; }

  private:
    struct peer {
        explicit peer(asio::io_context& io) : s(io) {}
        tcp::socket s;
        asio::streambuf in;
        char buf[4096];
    };
    void watch(const std::shared_ptr<peer>& p) {
        ++open_;
        p->s.async_read_some(asio::buffer(p->buf),
                             [this, p](boost::system::error_code ec, std::size_t) {
                                 const auto t = clock::now();
                                 --open_;
                                 if (!ec) return watch(p); // the rest of the answer's body
                                 std::lock_guard lk(mu_);
                                 ends_.push_back(t);
                             });
    }

    const served& s_;
    asio::io_context io_;
    std::thread runner_;
    std::mutex mu_;
    std::vector<clock::time_point> ends_;
    std::atomic<std::size_t> open_{0};
};

bool waitFor(const std::function<bool()>& cond, clock::duration limit) {
    const auto end = clock::now() + limit;
    while (!cond()) {
        if (clock::now() > end) return false;
        std::this_thread::sleep_for(100us);
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
    constexpr std::size_t cap = lobby::serverSettings{}.cap;
    figures evicted, closeServe, closePeers;
    {
        served s;
        peers ps(s);
        for (std::size_t i = 0; i < cap; ++i)
            ps.add();
        waitFor([&] { return s.srv->connections() == cap; }, 10s);
        (void)ps.ends();
        for (int r = 0; r < rounds; ++r) {
            const auto t0 = clock::now();
            ps.add();
            std::vector<clock::time_point> ends;
            if (!waitFor([&] { return !(ends = ps.ends()).empty(); }, 5s)) {
                std::fprintf(stderr, "cutoff: round %d: nobody was cut off\n", r);
                return 1;
            }
            evicted.v.push_back(ms(ends.front() - t0));
        }
    }
    // close() with n connections open, each waiting for its next request.
    figures closeEach; // every peer's end of the close() with 64 open
    const auto closeWith = [&](std::size_t n, figures& serve, figures& peerEnds) {
        served s;
        peers ps(s);
        for (std::size_t i = 0; i < n; ++i)
            ps.add();
        waitFor([&] { return s.srv->connections() == n; }, 10s);
        const auto t0 = clock::now();
        s.srv->close();
        s.thread.join();
        serve.v.push_back(ms(clock::now() - t0));
        waitFor([&] { return ps.open() == 0; }, 5s);
        const auto ends = ps.ends();
        if (!ends.empty())
            peerEnds.v.push_back(ms(*std::max_element(ends.begin(), ends.end()) - t0));
        if (n == cap)
            for (const auto e : ends)
                closeEach.v.push_back(ms(e - t0));
    };
    figures closeOneServe, closeOnePeer;
    for (int r = 0; r < std::max(1, rounds / 20); ++r) {
        closeWith(1, closeOneServe, closeOnePeer);
        closeWith(cap, closeServe, closePeers);
    }
    std::printf("%-44s %6s %9s %9s %9s\n", "cut-off to the end, ms", "times", "median", "p90",
                "most");
    evicted.print("eviction: newcomer's connect to the peer's end");
    closeOneServe.print("close(), 1 open: to serve() returned");
    closeOnePeer.print("close(), 1 open: to the peer's end");
    closeServe.print("close(), 64 open: to serve() returned");
    closeEach.print("close(), 64 open: to each peer's end");
    closePeers.print("close(), 64 open: to the last peer's end");
    return 0;
}
