// launcher::run under hostile local load, with a short idle limit, every case side by side in a
// child process of its own (each with its own descriptor limit, threads and exit status): floods
// of connections with few descriptors, and peers that hold connections and re-send refused
// requests while a page-like client polls. Each launcher lives through its load, answers the
// page, keeps its threads within the cap, and ends with its idle exit, counted from the page's
// last request and not kept up by the peers. (The built program's own two-minute idle exit is
// tests/program/launcher_idle_posix_test.cpp; the page under load, launcher_page_posix_test.cpp.)
#include "launcher/startup.h"
#include "lobby/server.h"
#include "tests/support/harness_posix.h"
#include "tests/support/launched_posix.h"
#include "tests/support/load_posix.h"
#include "tests/support/loopback.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

using harness::clock;
using namespace std::chrono_literals;
using secs = std::chrono::duration<double>;

using launched::world;

// The page's client on a launcher's address.
class pageClient : public load::pageClient {
  public:
    explicit pageClient(const harness::lobbyAddress& a)
        : load::pageClient({.port = a.port, .host = a.host, .token = a.token}) {}
};

// Hostile peers without the token, on one thread. Half of them hold connections and say
// nothing (when the server closes one, it connects again half a second later); the other half
// send a refused request (another form of the host, or a path outside the folder) on a new
// connection every 3 s and read the answer.
class hostile {
  public:
    hostile(const harness::lobbyAddress& a, int peers) : a_(a), peers_(peers) {
        thread_ = std::thread([this] { loop(); });
    }
    ~hostile() {
        stop_ = true;
        thread_.join();
    }
    int answers() const { return answers_; }
    int connects() const { return connects_; }

  private:
    struct peer {
        std::optional<loopback::client> c;
        clock::time_point due;
    };
    void loop() {
        std::vector<peer> ps(static_cast<std::size_t>(peers_));
        const std::string refused[] = {"GET /" + a_.token + "/ HTTP/1.1\r\nHost: localhost:" +
                                           std::to_string(a_.port) + "\r\n\r\n",
                                       "GET / HTTP/1.1\r\nHost: " + a_.host + "\r\n\r\n"};
        while (!stop_) {
            const auto now = clock::now();
            for (std::size_t i = 0; i < ps.size(); ++i) {
                peer& p = ps[i];
                if (p.c || now < p.due) continue;
                auto c = loopback::client::connect(a_.port);
                ++connects_;
                if (c && (i % 2 == 0 || c->send(refused[i / 2 % 2]))) p.c = std::move(*c);
                p.due = now + (i % 2 == 1 ? 3s : 500ms);
            }
            readAnswers(ps);
        }
    }
    // Waits up to 50 ms for what the server sends: counts its refusals, and closes the
    // connections it ended (a silent one connects again half a second later).
    void readAnswers(std::vector<peer>& ps) {
        std::vector<loopback::native> open;
        std::vector<std::size_t> which;
        for (std::size_t i = 0; i < ps.size(); ++i)
            if (ps[i].c) {
                open.push_back(ps[i].c->handle());
                which.push_back(i);
            }
        const auto marks = loopback::readable(open, 50ms);
        for (std::size_t k = 0; k < marks.size(); ++k) {
            if (!marks[k]) continue;
            peer& p = ps[which[k]];
            char buf[4096];
            const auto n = p.c->tryReceive(buf);
            if (n && *n > 0) {
                if (std::string_view(buf, *n).starts_with("HTTP/1.1 404")) ++answers_;
                continue;
            }
            p.c.reset();
            if (which[k] % 2 == 0) p.due = clock::now() + 500ms;
        }
    }

    harness::lobbyAddress a_;
    int peers_;
    std::atomic<bool> stop_{false};
    std::atomic<int> answers_{0}, connects_{0};
    std::thread thread_;
};

using load::threadsOf;

// Descriptors of another process: its fd folder, counted.
int descriptorsOf(pid_t pid) {
    DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d) return -1;
    int n = 0;
    while (dirent* e = ::readdir(d))
        n += e->d_name[0] != '.';
    ::closedir(d);
    return n;
}

struct flood {
    const char* name;
    rlim_t limit;  // soft and hard RLIMIT_NOFILE of the launcher
    int inherited; // extra open descriptors the launcher is started with
};

struct outcome {
    std::string error;
    std::optional<int> status;
    // The last accepted request, sent and answered (the launcher counts whole seconds from
    // somewhere between the two); the launcher's end.
    clock::time_point asked, last, ended;
    std::vector<int> answers; // the page's statuses
    int threads = -1, fds = -1, hostileAnswers = 0, hostileConnects = 0;
    double hostileSeconds = 0;
    bool ranDuringLoad = true;
};

// The idle exit of these launchers: short, yet well past the pauses of the page's requests and
// the server's 6 s for a head, so that held peers are cut off and connect again before it.
const launcher::settings limits{.idle = 10s, .pause = 250ms};

// 400 connections that each send the first line of a request and wait; then the page's GET.
void runFlood(world& w, outcome& o) {
    const auto address = w.address();
    if (!address) {
        o.error = "no address";
        return;
    }
    std::vector<loopback::client> held;
    for (int i = 0; i < 400; ++i) {
        auto c = loopback::client::connect(address->port);
        if (c && c->send("GET / HTTP/1.1\r\n")) held.push_back(std::move(*c));
    }
    std::this_thread::sleep_for(1s);
    o.ranDuringLoad = w.p.running();
    o.threads = threadsOf(w.p.pid());
    o.fds = descriptorsOf(w.p.pid());
    o.asked = clock::now();
    o.answers.push_back(loopback::statusOf(
        loopback::get(address->port, "/" + address->token + "/", address->host)));
    o.last = clock::now();
    held.clear();
    o.status = w.p.wait(60s);
    o.ended = w.p.ended();
}

// 300 hostile peers while the page polls for 24 s; they go on until the launcher ends.
void runHostile(world& w, outcome& o) {
    const auto address = w.address();
    if (!address) {
        o.error = "no address";
        return;
    }
    const auto from = clock::now();
    hostile h(*address, 300);
    std::this_thread::sleep_for(3s);
    {
        pageClient page(*address);
        o.answers.push_back(page.ask("GET", ""));
        for (int i = 0; i < 8; ++i) {
            std::this_thread::sleep_for(3s);
            o.ranDuringLoad = o.ranDuringLoad && w.p.running();
            o.asked = clock::now();
            o.answers.push_back(page.ask("POST", "alive"));
            o.last = clock::now();
        }
        o.threads = threadsOf(w.p.pid());
        o.fds = descriptorsOf(w.p.pid());
    }
    o.status = w.p.wait(60s);
    o.ended = w.p.ended();
    o.hostileAnswers = h.answers();
    o.hostileConnects = h.connects();
    o.hostileSeconds = secs(o.ended - from).count();
}

TEST(LauncherStartup, FloodsAndHostilePeersNeitherEndItNorKeepItAlive) {
    launched::raiseOwnLimit(4096); // the cases together hold a few thousand sockets
    if (testing::Test::IsSkipped()) return;
    const flood floods[] = {
        {.name = "limit 256", .limit = 256, .inherited = 0},
        {.name = "limit 256, one inherited", .limit = 256, .inherited = 1},
        {.name = "limit 256, two inherited", .limit = 256, .inherited = 2},
        {.name = "limit 256, three inherited", .limit = 256, .inherited = 3},
    };
    constexpr std::size_t n = std::size(floods);
    // Every launcher is started before the first thread of the peers: each is a fork of this
    // process.
    world worlds[n + 1];
    for (std::size_t i = 0; i < n; ++i)
        ASSERT_TRUE(worlds[i].run(limits, floods[i].limit, floods[i].inherited)) << floods[i].name;
    ASSERT_TRUE(worlds[n].run(limits, 1024, 0)) << "hostile peers";
    outcome results[n + 1];
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < n; ++i)
        threads.emplace_back(runFlood, std::ref(worlds[i]), std::ref(results[i]));
    threads.emplace_back(runHostile, std::ref(worlds[n]), std::ref(results[n]));
    for (auto& t : threads)
        t.join();

    const double idleLimit = std::chrono::duration<double>(limits.idle).count();
    const double pause = std::chrono::duration<double>(limits.pause).count();
    for (std::size_t i = 0; i < n + 1; ++i) {
        const outcome& o = results[i];
        const char* name = i < n ? floods[i].name : "hostile peers";
        SCOPED_TRACE(name);
        ASSERT_EQ(o.error, "");
        ASSERT_TRUE(o.status.has_value()) << "still running a minute after the last request";
        EXPECT_EQ(*o.status, 0) << "the launcher did not end normally";
        EXPECT_TRUE(o.ranDuringLoad) << "the launcher ended under load";
        for (int a : o.answers)
            EXPECT_TRUE(a == 200 || a == 204) << "the page was answered " << a;
        // The idle exit counts from the page's last request: not earlier, not kept up by the
        // peers (the clock counts whole seconds, so a second less in real time is possible).
        const double idle = secs(o.ended - o.last).count();
        EXPECT_GE(secs(o.ended - o.asked).count(), idleLimit - 1);
        EXPECT_LE(idle, idleLimit + pause + 1.5);
        std::printf("%s: ended %.1f s after the last request (limit %.0f s); under load %d "
                    "threads, %d descriptors\n",
                    name, idle, idleLimit, o.threads, o.fds);
        // The cap bounds the threads: main, serve, a connection thread each, and the few of
        // connections cut off to make room in the moment until they have ended.
        EXPECT_LE(o.threads, static_cast<int>(lobby::serverSettings{}.cap) + 8);
    }
    const outcome& h = results[n];
    EXPECT_EQ(h.answers.size(), 9u);
    // 150 senders, each a refused request every 3 s until the launcher ends: the most of them
    // answered.
    const double sent = 150 * h.hostileSeconds / 3;
    EXPECT_GT(h.hostileAnswers, 0.4 * sent) << "the hostile peers were not answered";
    std::printf("hostile peers: %d connections, %d refusals answered in %.0f s\n",
                h.hostileConnects, h.hostileAnswers, h.hostileSeconds);
}

} // namespace
