// The page's keep-alive under one kind of local load (or none), against a launcher at its lobby
// address, for the Wine load test (tests/program/launcher_page_wine.sh), which runs the Windows
// launcher and this program natively beside it, and for bench/page.sh:
//
//   pageload <none|slow-heads|churn|unread> <lobby address> <launcher pid> [threads before]
//
// Prints the page's figures (p50, p99, max) and the launcher's most threads, and ends with 0
// when every keep-alive was answered, at least 20 of them, and the threads stayed within the cap
// and 8 more (counted from the threads before, when given: Wine's own are not the launcher's).
// How long the answers took is printed, never judged: that is the benchmark's.
#include "lobby/server.h"
#include "tests/support/load_posix.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;

// "http://127.0.0.1:<port>/<token>/" taken apart, or nothing.
std::optional<load::lobby> parse(const std::string& url) {
    constexpr std::string_view scheme = "http://";
    if (!url.starts_with(scheme)) return std::nullopt;
    const auto slash = url.find('/', scheme.size());
    const auto colon = url.rfind(':', slash);
    if (slash == std::string::npos || colon == std::string::npos || url.back() != '/')
        return std::nullopt;
    load::lobby a;
    a.host = url.substr(scheme.size(), slash - scheme.size());
    a.port = std::atoi(url.c_str() + colon + 1);
    a.token = url.substr(slash + 1, url.size() - slash - 2);
    if (a.port <= 0 || a.token.size() != 48) return std::nullopt;
    return a;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: pageload <none|slow-heads|churn|unread> <lobby address> "
                             "<pid> [threads before]\n");
        return 2;
    }
    const std::string what = argv[1];
    const auto a = parse(argv[2]);
    const pid_t pid = std::atoi(argv[3]);
    const int before = argc > 4 ? std::atoi(argv[4]) : 0;
    if (!a) {
        std::fprintf(stderr, "pageload: not a lobby address: %s\n", argv[2]);
        return 2;
    }
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) == 0) {
        r.rlim_cur = r.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &r);
    }

    load::pageClient page(*a);
    if (page.ask("GET", "") != 200) {
        std::fprintf(stderr, "pageload: the page does not answer at %s\n", argv[2]);
        return 1;
    }
    load::figures f;
    if (what == "none") {
        // The same keep-alive as under the loads, for the figures to be read against.
        f = load::probe(page, 100ms, 15s, pid);
    } else if (what == "slow-heads") {
        // As in the Linux test: every peer connected once, most cut off, then the timing.
        load::trickler t(*a, 1000, 2s);
        std::this_thread::sleep_for(3s);
        f = load::probe(page, 250ms, 20s, pid);
    } else if (what == "churn") {
        load::churner c(*a, 10000, 8);
        f = load::probe(page, 20ms, 300s, pid, [&] { return c.finished(); });
    } else if (what == "unread") {
        load::unreadPeers u(*a, 64, load::getsOfTheLargest(*a, 16));
        while (!u.ready())
            std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(2s);
        f = load::probe(page, 100ms, 15s, pid);
    } else {
        std::fprintf(stderr, "pageload: no such load: %s\n", what.c_str());
        return 2;
    }
    const int most = f.mostThreads - before;
    const int bound = static_cast<int>(lobby::serverSettings{}.cap) + 8;
    std::printf("%s: the page's keep-alive %s (%d more than before)\n", what.c_str(),
                f.summary().c_str(), most);
    const bool ok = f.failed == 0 && f.ms.size() >= 20 && most <= bound;
    if (!ok)
        std::printf("%s: FAIL (every answer, at least 20 of them, at most %d threads more)\n",
                    what.c_str(), bound);
    return ok ? 0 : 1;
}
