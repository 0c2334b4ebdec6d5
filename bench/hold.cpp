// Holds connections to a loopback port for bench/load.sh, until it is killed:
//
//   hold <port> <count> <text> [again]
//
// Opens count connections and sends the text on each (it may be empty: a silent peer), prints
// "held <n>" once all are open, then reads and drops whatever comes. With "again", a connection
// that the server closes is opened anew 100 ms later and the text sent again; without, it stays
// closed.
#include "tests/support/loopback.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

// The text with \r and \n written as such.
std::string unescape(const char* t) {
    std::string out;
    for (; *t; ++t) {
        if (t[0] == '\\' && (t[1] == 'r' || t[1] == 'n')) {
            out += t[1] == 'r' ? '\r' : '\n';
            ++t;
        } else {
            out += *t;
        }
    }
    return out;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: hold <port> <count> <text> [again]\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int count = std::atoi(argv[2]);
    const std::string text = unescape(argv[3]);
    const bool again = argc > 4 && std::string(argv[4]) == "again";
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) == 0) {
        r.rlim_cur = r.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &r);
    }

    using clock = std::chrono::steady_clock;
    struct peer {
        std::optional<loopback::client> c;
        clock::time_point due;
    };
    std::vector<peer> peers(static_cast<std::size_t>(count));
    auto open = [&](peer& p) {
        auto c = loopback::client::connect(port);
        if (c && (text.empty() || c->send(text))) p.c = std::move(*c);
    };
    int n = 0;
    for (peer& p : peers) {
        open(p);
        n += p.c.has_value();
    }
    std::printf("held %d\n", n);
    std::fflush(stdout);

    std::vector<loopback::native> fds;
    std::vector<peer*> which;
    for (;;) {
        const auto now = clock::now();
        fds.clear();
        which.clear();
        for (peer& p : peers) {
            if (!p.c && again && now >= p.due) open(p);
            if (p.c) {
                fds.push_back(p.c->handle());
                which.push_back(&p);
            }
        }
        const auto marks = loopback::readable(fds, std::chrono::milliseconds(20));
        for (std::size_t k = 0; k < marks.size(); ++k) {
            if (!marks[k]) continue;
            char buf[4096];
            const auto got = which[k]->c->tryReceive(buf);
            if (got && *got > 0) continue;
            which[k]->c.reset();
            which[k]->due = clock::now() + std::chrono::milliseconds(100);
        }
    }
}
