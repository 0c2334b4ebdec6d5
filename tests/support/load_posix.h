// Local load against a running launcher, from POSIX, and the page's view of it: the page's
// kept-alive client and the time of each of its answers, and three kinds of hostile peers (heads
// trickled one byte at a time, connections without the token opened and closed as fast as
// threads can, peers with the token that ask for answers and never read them). Used by the load
// tests of the Linux launcher and, through tests/program/pageload_posix.cpp, of the Windows
// launcher under Wine.
#pragma once

#include "lobby/media.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace load {

using clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A connected loopback socket (blocking, close-on-exec, reads time out after 10 s), or -1.
inline int connectTo(int port, int receiveBuffer = 0) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    if (receiveBuffer > 0)
        ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<std::uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
        ::close(s);
        return -1;
    }
    timeval tv{10, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return s;
}

inline bool sendAll(int s, std::string_view bytes) {
    return ::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
}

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
    ~pageClient() { reset(); }

    // The answer's status, or -1.
    int ask(const std::string& method, const std::string& rest) {
        const std::string req = method + " /" + a_.token + "/" + rest +
                                " HTTP/1.1\r\nHost: " + a_.host + "\r\nOrigin: http://" + a_.host +
                                "\r\nX-Quarn: " QUARN_XQUARN_VALUE "\r\n\r\n";
        const bool reused = fd_ >= 0;
        bool early = false;
        int status = once(req, early);
        if (status < 0 && reused && early) status = once(req, early);
        return status;
    }

  private:
    int once(const std::string& req, bool& early) {
        early = false;
        if (fd_ < 0) fd_ = connectTo(a_.port);
        if (fd_ < 0) return -1;
        std::string in;
        if (sendAll(fd_, req)) {
            char buf[65536];
            for (;;) {
                const auto end = in.find("\r\n\r\n");
                if (end != std::string::npos) {
                    const auto cl = in.find("Content-Length: ");
                    const std::size_t len =
                        cl == std::string::npos || cl > end ? 0 : std::stoul(in.substr(cl + 16));
                    if (in.size() >= end + 4 + len) {
                        const int status = std::atoi(in.substr(9, 3).c_str());
                        if (in.find("Connection: close") < end) reset();
                        return status;
                    }
                }
                const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
                if (n <= 0) break;
                in.append(buf, static_cast<std::size_t>(n));
            }
        }
        early = in.empty();
        reset();
        return -1;
    }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    lobby a_;
    int fd_ = -1;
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
    std::vector<double> ms; // of the answered requests, in order
    int failed = 0;         // not answered 204
    int mostThreads = 0;    // of the launcher, looked at after each answer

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
                o << (o.tellp() > 0 ? "; " : "") << "#" << i << " took " << ms[i] << " ms";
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
        int fd = -1;
        std::size_t sent = 0;
        clock::time_point due;
    };
    void loop() {
        const std::string head = "GET / HTTP/1.1\r\nHost: " + a_.host + "\r\n\r\n";
        std::vector<peer> ps(static_cast<std::size_t>(peers_));
        const auto t0 = clock::now();
        for (std::size_t i = 0; i < ps.size(); ++i)
            ps[i].due = t0 + every_ * static_cast<long>(i) / peers_;
        std::vector<pollfd> fds;
        std::vector<peer*> which;
        while (!stop_) {
            const auto now = clock::now();
            for (peer& p : ps) {
                if (now < p.due) continue;
                p.due += every_;
                if (p.fd < 0) {
                    p.fd = connectTo(a_.port);
                    p.sent = 0;
                    ++connects_;
                    if (p.fd < 0) continue;
                }
                const char c = head[p.sent % head.size()];
                if (::send(p.fd, &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) {
                    ++p.sent;
                } else {
                    close(p);
                }
            }
            fds.clear();
            which.clear();
            int n = 0;
            for (peer& p : ps) {
                if (p.fd < 0) continue;
                ++n;
                fds.push_back({p.fd, POLLIN, 0});
                which.push_back(&p);
            }
            open_ = n;
            ::poll(fds.data(), fds.size(), 20);
            for (std::size_t k = 0; k < fds.size(); ++k) {
                if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char buf[4096];
                if (::recv(fds[k].fd, buf, sizeof buf, MSG_DONTWAIT) > 0) continue;
                close(*which[k]);
            }
        }
        for (peer& p : ps)
            close(p);
    }
    static void close(peer& p) {
        if (p.fd >= 0) ::close(p.fd);
        p.fd = -1;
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
                    const int s = connectTo(a.port);
                    if (s >= 0) {
                        sendAll(s, request);
                        ::close(s);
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
                const int fd = connectTo(a.port);
                if (fd < 0) continue;
                fds_.push_back(fd);
                sendAll(fd, requests);
            }
            ready_ = true;
        });
    }
    ~unreadPeers() {
        thread_.join();
        for (int fd : fds_)
            ::close(fd);
    }
    // All peers have connected and sent their requests.
    bool ready() const { return ready_; }

  private:
    std::vector<int> fds_;
    std::atomic<bool> ready_{false};
    std::thread thread_;
};

} // namespace load
