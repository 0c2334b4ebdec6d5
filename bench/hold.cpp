// Holds connections to a loopback port for bench/load.sh, until it is killed:
//
//   hold <port> <count> <text> [again]
//
// Opens count connections and sends the text on each (it may be empty: a silent peer), prints
// "held <n>" once all are open, then reads and drops whatever comes. With "again", a connection
// that the server closes is opened anew 100 ms later and the text sent again; without, it stays
// closed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

int connectTo(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<std::uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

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
        int fd = -1;
        clock::time_point due;
    };
    std::vector<peer> peers(static_cast<std::size_t>(count));
    auto open = [&](peer& p) {
        p.fd = connectTo(port);
        if (p.fd >= 0 && !text.empty() &&
            ::send(p.fd, text.data(), text.size(), MSG_NOSIGNAL) < 0) {
            ::close(p.fd);
            p.fd = -1;
        }
    };
    int n = 0;
    for (peer& p : peers) {
        open(p);
        n += p.fd >= 0;
    }
    std::printf("held %d\n", n);
    std::fflush(stdout);

    std::vector<pollfd> fds;
    std::vector<peer*> which;
    for (;;) {
        const auto now = clock::now();
        fds.clear();
        which.clear();
        for (peer& p : peers) {
            if (p.fd < 0 && again && now >= p.due) open(p);
            if (p.fd >= 0) {
                fds.push_back({p.fd, POLLIN, 0});
                which.push_back(&p);
            }
        }
        ::poll(fds.data(), fds.size(), 20);
        for (std::size_t k = 0; k < fds.size(); ++k) {
            if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            if (::recv(fds[k].fd, buf, sizeof buf, MSG_DONTWAIT) > 0) continue;
            ::close(fds[k].fd);
            which[k]->fd = -1;
            which[k]->due = clock::now() + std::chrono::milliseconds(100);
        }
    }
}
