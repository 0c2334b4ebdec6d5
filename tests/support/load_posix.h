// Local load against a running launcher, from POSIX, and the page's view of it: the page's
// kept-alive client and the time of each of its answers, and three kinds of hostile peers (heads
// trickled one byte at a time, connections without the token opened and closed as fast as
// threads can, peers with the token that ask for answers and never read them). Used by the load
// tests of the Linux launcher and, through tests/program/pageload_posix.cpp, of the Windows
// launcher under Wine.
#pragma once

#include "lobby/media.h"
#include "tests/support/loopback.h"

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace load {

using clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The lobby as a client sees it: the port, the Host text and the token.
struct lobby {
    int port = 0;
    std::string host, token;
};

// The page's way of talking: one kept-alive connection; when a reused connection turns out to
// be closed before any byte of the answer came (the server made room), the request is sent
// once more on a new connection, as Chromium does.
class pageClient {
  public:
    explicit pageClient(const lobby& a) : a_(a) {}

    // The answer's status, or -1.
    int ask(const std::string& method, const std::string& rest) {
        const std::string req = method + " /" + a_.token + "/" + rest +
                                " HTTP/1.1\r\nHost: " + a_.host + "\r\nOrigin: http://" + a_.host +
                                "\r\nX-Quarn: " QUARN_XQUARN_VALUE "\r\n\r\n";
        const bool reused = c_.has_value();
        auto a = once(req);
        resent_ = !a && reused && a.error() == std::errc::connection_aborted;
        if (resent_) a = once(req);
        return loopback::statusOf(a);
    }
    // Whether the last request was sent once more on a new connection.
    bool resent() const { return resent_; }

  private:
    std::expected<loopback::answer, std::error_code> once(const std::string& req) {
        if (!c_) {
            auto c = loopback::client::connect(a_.port);
            if (!c) return std::unexpected(c.error());
            c_ = std::move(*c);
        }
        auto a = c_->send(req)
                     ? c_->read()
                     : std::unexpected(std::make_error_code(std::errc::connection_aborted));
        if (!a || !a->keep_alive()) c_.reset();
        return a;
    }

    lobby a_;
    std::optional<loopback::client> c_;
    bool resent_ = false;
};

// The threads of a process, from /proc (-1 once it is gone).
inline int threadsOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
    return -1;
}

// The page's keep-alive, asked again and again: how long each answer took.
struct figures {
    std::vector<double> ms;   // of the answered requests, in order
    std::vector<bool> resent; // of those, each sent once more on a new connection
    int failed = 0;           // not answered 204
    int mostThreads = 0;      // of the launcher, looked at after each answer

    // The value below which the given share of the answers' times lies (nearest rank).
    double quantile(double q) const {
        if (ms.empty()) return 0;
        std::vector<double> v = ms;
        std::sort(v.begin(), v.end());
        const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
        return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
    }
    std::string summary() const {
        std::ostringstream o;
        o.setf(std::ios::fixed);
        o.precision(1);
        o << ms.size() << " answered, " << failed << " not; p50 " << quantile(0.5) << " ms, p99 "
          << quantile(0.99) << " ms, max " << quantile(1) << " ms; at most " << mostThreads
          << " threads";
        // Where the slow ones came, if any took 100 ms or more.
        for (std::size_t i = 0; i < ms.size(); ++i)
            if (ms[i] >= 100)
                o << (o.tellp() > 0 ? "; " : "") << "#" << i << " took " << ms[i] << " ms"
                  << (resent[i] ? " (sent again)" : "");
        const auto again = std::count(resent.begin(), resent.end(), true);
        if (again > 0) o << "; " << again << " sent again on a new connection";
        return o.str();
    }
};

// Asks POST "alive" every `every` for `span` (or until `until` says so), timing each answer;
// the launcher's threads are looked at after each answer when pid is given.
inline figures probe(pageClient& page, clock::duration every, clock::duration span, pid_t pid,
                     const std::function<bool()>& until = {}) {
    figures f;
    const auto end = clock::now() + span;
    auto next = clock::now();
    while (clock::now() < end && !(until && until())) {
        const auto t0 = clock::now();
        const int status = page.ask("POST", "alive");
        const auto t1 = clock::now();
        if (status == 204) {
            f.ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            f.resent.push_back(page.resent());
        } else {
            ++f.failed;
        }
        if (pid > 0) f.mostThreads = std::max(f.mostThreads, threadsOf(pid));
        next += every;
        std::this_thread::sleep_until(std::max(next, clock::now()));
    }
    return f;
}

// Peers that each trickle a request head one byte every `every`, their ticks spread evenly;
// one that the server closes connects again at its next tick and starts its head anew.
class trickler {
  public:
    trickler(const lobby& a, int peers, clock::duration every)
        : a_(a), peers_(peers), every_(every) {
        thread_ = std::thread([this] { loop(); });
    }
    ~trickler() {
        stop_ = true;
        thread_.join();
    }
    int connects() const { return connects_; }
    int open() const { return open_; }

  private:
    struct peer {
        std::optional<loopback::client> c;
        std::size_t sent = 0;
        clock::time_point due;
    };
    void loop() {
        const std::string head = "GET / HTTP/1.1\r\nHost: " + a_.host + "\r\n\r\n";
        std::vector<peer> ps(static_cast<std::size_t>(peers_));
        const auto t0 = clock::now();
        for (std::size_t i = 0; i < ps.size(); ++i)
            ps[i].due = t0 + every_ * static_cast<long>(i) / peers_;
        while (!stop_) {
            const auto now = clock::now();
            for (peer& p : ps)
                if (now >= p.due) tick(p, head);
            closeEnded(ps);
        }
    }
    // The peer's next byte, on a new connection when it has none.
    void tick(peer& p, const std::string& head) {
        p.due += every_;
        if (!p.c) {
            auto c = loopback::client::connect(a_.port);
            p.sent = 0;
            ++connects_;
            if (!c) return;
            p.c = std::move(*c);
        }
        const auto sent = p.c->trySend(std::string_view(&head[p.sent % head.size()], 1));
        if (sent && *sent == 1) {
            ++p.sent;
        } else {
            p.c.reset();
        }
    }
    // Waits up to 20 ms for what the server sends and drops it; closes the connections it ended.
    void closeEnded(std::vector<peer>& ps) {
        std::vector<loopback::native> open;
        std::vector<peer*> which;
        for (peer& p : ps)
            if (p.c) {
                open.push_back(p.c->handle());
                which.push_back(&p);
            }
        open_ = static_cast<int>(open.size());
        const auto marks = loopback::readable(open, 20ms);
        for (std::size_t k = 0; k < marks.size(); ++k) {
            if (!marks[k]) continue;
            char buf[4096];
            const auto n = which[k]->c->tryReceive(buf);
            if (!n || *n == 0) which[k]->c.reset();
        }
    }

    lobby a_;
    int peers_;
    clock::duration every_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connects_{0}, open_{0};
    std::thread thread_;
};

// `total` connections without the token, opened and closed by `threads` threads as fast as they
// can: each sends a request outside the token folder and closes at once, without the answer.
class churner {
  public:
    churner(const lobby& a, int total, int threads) : total_(total), threads_(threads) {
        const std::string request = "GET / HTTP/1.1\r\nHost: " + a.host + "\r\n\r\n";
        for (int t = 0; t < threads; ++t)
            workers_.emplace_back([this, a, request] {
                while (started_++ < total_) {
                    if (auto c = loopback::client::connect(a.port)) {
                        c->send(request);
                        ++opened_;
                    }
                }
                ++ended_;
            });
    }
    ~churner() {
        for (auto& t : workers_)
            t.join();
    }
    bool finished() const { return ended_ == threads_; }
    int opened() const { return opened_; }

  private:
    const int total_, threads_;
    std::atomic<int> started_{0}, opened_{0}, ended_{0};
    std::vector<std::thread> workers_;
};

// `n` GETs of the largest page file, one after the other in one text: what an unread peer asks.
inline std::string getsOfTheLargest(const lobby& a, int n) {
    const ::lobby::mediaFile* big = nullptr;
    for (const auto& f : ::lobby::mediaFiles())
        if (!big || f.data.size() > big->data.size()) big = &f;
    std::string gets;
    for (int i = 0; i < n; ++i)
        gets += "GET /" + a.token + "/" + std::string(big->name) + " HTTP/1.1\r\nHost: " + a.host +
                "\r\n\r\n";
    return gets;
}

// `peers` connections that each send `requests` in one write and never read what comes back;
// they hold their connections, and one that the server closes stays closed.
class unreadPeers {
  public:
    unreadPeers(const lobby& a, int peers, const std::string& requests) {
        thread_ = std::thread([this, a, peers, requests] {
            for (int i = 0; i < peers; ++i) {
                auto c = loopback::client::connect(a.port);
                if (!c) continue;
                c->send(requests);
                peers_.push_back(std::move(*c));
            }
            ready_ = true;
        });
    }
    ~unreadPeers() { thread_.join(); }
    // All peers have connected and sent their requests.
    bool ready() const { return ready_; }

  private:
    std::vector<loopback::client> peers_;
    std::atomic<bool> ready_{false};
    std::thread thread_;
};

} // namespace load
