// The server when this process runs out of descriptors: a connection costs two (its socket and
// its wake-up), so the accept or the wake-up of a newcomer fails; either way room is made at
// once and the page gets in, and once the shortage is over the cap comes back. The client
// sockets are made before the limit is lowered (connecting them later takes no descriptor), so
// only the server's side runs short. And the threads of a check that close() cuts off, counted
// in /proc/self/task.
#include "tests/lobby/served.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include <dirent.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace httptest;

std::set<int> openDescriptors() {
    std::set<int> fds;
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return fds;
    const int own = ::dirfd(d);
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.' && std::atoi(e->d_name) != own) fds.insert(std::atoi(e->d_name));
    ::closedir(d);
    return fds;
}

// The soft descriptor limit that leaves exactly `free` descriptors to be made.
rlim_t limitLeaving(int free) {
    const std::set<int> used = openDescriptors();
    for (int limit = 0;; ++limit) {
        const int below = static_cast<int>(std::distance(used.begin(), used.lower_bound(limit)));
        if (limit - below == free) return static_cast<rlim_t>(limit);
    }
}

// The soft limit, lowered for the scope and put back when it ends.
class lowLimit {
  public:
    explicit lowLimit(rlim_t soft) {
        EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
        rlimit r = saved_;
        r.rlim_cur = soft;
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &r), 0);
    }
    ~lowLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

  private:
    rlimit saved_{};
};

// UBSan's first look at an object of a polymorphic type, to check its vptr, needs a pipe of its
// own (two descriptors) and reports a false error without one; it remembers the types it has
// looked at. So the types that the server uses on the way through are looked at first, with
// descriptors to spare: a request's, and the error categories' that judge a failure.
void warmSanitizers(const served& s) {
    ASSERT_TRUE(ask(s, "GET {P} HTTP/1.1\r\nHost: {A}\r\n\r\n"));
    const std::error_code ec(EMFILE, std::system_category());
    EXPECT_TRUE(ec == std::errc::too_many_files_open);
    const boost::system::error_code bec(EMFILE, boost::system::system_category());
    EXPECT_TRUE(bec == boost::asio::error::no_descriptors);
    EXPECT_FALSE(bec == boost::system::errc::too_many_files_open_in_system);
}

TEST(serverDescriptors, roomIsMadeAtOnceWhenTheyRunOut) {
    struct row {
        const char* name;
        int free; // descriptors left to the server
    };
    // Nine: four connections, then a fifth whose accept succeeds and whose wake-up fails. Eight:
    // four connections, then the fifth accept fails.
    const row rows[] = {{.name = "the wake-up fails", .free = 9},
                        {.name = "the accept fails", .free = 8}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        served s;
        warmSanitizers(s);
        std::vector<client> silent, page;
        for (int i = 0; i < 12; ++i)
            silent.push_back(client::make().value());
        for (int i = 0; i < 3; ++i)
            page.push_back(client::make().value());
        {
            const lowLimit low(limitLeaving(r.free));
            for (client& c : silent)
                ASSERT_FALSE(c.connectTo(s.port()));
            std::this_thread::sleep_for(200ms);
            // The page, three times over: each a new connection with the token.
            for (client& c : page) {
                ASSERT_FALSE(c.connectTo(s.port()));
                ASSERT_TRUE(
                    c.send(fill("GET {P} HTTP/1.1\r\nHost: {A}\r\nConnection: close\r\n\r\n", s)));
                const auto answer = c.read(false, 5s);
                ASSERT_TRUE(answer) << answer.error().message();
                EXPECT_EQ(answer->result_int(), 200u);
                // Up to the server's end of the connection, which this answer closes: until its
                // thread has let the connection go, a page that comes next finds the lowered cap
                // full.
                (void)c.closedWithin(5s);
            }
        }
        // Room was made: the earliest silent connections were closed for the page.
        int closed = 0;
        for (client& c : silent)
            closed += c.closedWithin(100ms);
        EXPECT_GE(closed, 3);
        silent.clear();
        page.clear();
        // With descriptors to spare again, the server serves on.
        const auto a = ask(s, "GET {P} HTTP/1.1\r\nHost: {A}\r\n\r\n");
        ASSERT_TRUE(a);
        EXPECT_EQ(a->result_int(), 200u);
    }
}

// Kept-alive connections, each asking twice, all at once: how many answers came (of 2 each).
int answeredTwice(const served& s, int connections) {
    std::vector<client> pages;
    for (int i = 0; i < connections; ++i)
        pages.push_back(client(s.port()));
    int answered = 0;
    for (int round = 0; round < 2; ++round) {
        for (client& c : pages)
            (void)c.send(fill("GET {P} HTTP/1.1\r\nHost: {A}\r\n\r\n", s));
        for (client& c : pages) {
            const auto a = c.read(false, 5s);
            answered += a && a->result_int() == 200u;
        }
    }
    return answered;
}

// A brief shortage lowers the cap, which rises again as accepts succeed: afterwards six
// kept-alive connections (as many as a browser keeps to one host) are served side by side,
// while the dozen peers of the shortage still hold their places.
TEST(serverDescriptors, theCapComesBackAfterAShortage) {
    served s;
    warmSanitizers(s);
    ASSERT_EQ(answeredTwice(s, 6), 12) << "before any shortage";
    std::vector<client> peers;
    for (int i = 0; i < 12; ++i)
        peers.push_back(client::make().value());
    {
        const lowLimit low(limitLeaving(4));
        for (client& c : peers)
            ASSERT_FALSE(c.connectTo(s.port()));
        std::this_thread::sleep_for(500ms);
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(answeredTwice(s, 6), 12) << "after the shortage";
}

// A connection that lingers after its last answer is no connection on its way out: a shortage
// cuts it off first, at once, and the page gets in well before the linger time is over.
TEST(serverDescriptors, aShortageCutsOffALingeringConnectionAtOnce) {
    served s({.linger = 5s});
    warmSanitizers(s);
    client lingering(s.port());
    ASSERT_TRUE(lingering.send(fill("POST {P}check HTTP/1.1\r\nHost: {A}\r\nOrigin: http://{A}\r\n"
                                    "X-Quarn: {X}\r\nContent-Length: 3\r\n\r\nabc",
                                    s)));
    const auto refused = lingering.read();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->result_int(), 403u); // and the server reads on for the linger time
    std::vector<client> silent;
    for (int i = 0; i < 12; ++i)
        silent.push_back(client::make().value());
    client page = client::make().value();
    // Looked at once the limit is back: a failure's message needs descriptors of its own.
    std::expected<answer, std::error_code> a;
    {
        const lowLimit low(limitLeaving(8));
        for (client& c : silent)
            ASSERT_FALSE(c.connectTo(s.port()));
        ASSERT_FALSE(page.connectTo(s.port()));
        ASSERT_TRUE(
            page.send(fill("GET {P} HTTP/1.1\r\nHost: {A}\r\nConnection: close\r\n\r\n", s)));
        a = page.read(false, 2s);
        (void)page.closedWithin(5s);
    }
    ASSERT_TRUE(a) << "no room was made while a connection lingered";
    EXPECT_EQ(a->result_int(), 200u);
    EXPECT_TRUE(lingering.closedWithin(100ms)) << "the lingering connection kept its place";
}

// While the connections cut off for a shortage are still ending (their threads held, sockets
// open, by the hook), the next failed accepts cut off nothing more: the next in line would be the
// newest connections. Once they have ended the page gets in.
TEST(serverDescriptors, nothingMoreIsCutWhileTheCutOffOnesEnd) {
    std::atomic<bool> holding{false};
    std::atomic<int> ended{0};
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    served s({}, {.connectionEnded = [&] {
                 if (!holding) return;
                 ++ended;
                 (void)released.wait_for(5s);
             }});
    warmSanitizers(s);
    std::vector<client> silent;
    for (int i = 0; i < 16; ++i)
        silent.push_back(client::make().value());
    client page = client::make().value();
    holding = true;
    // Looked at once the limit is back: a failure's message needs descriptors of its own.
    std::size_t open = 0;
    int cut = 0;
    std::expected<answer, std::error_code> a;
    {
        const lowLimit low(limitLeaving(24));
        for (client& c : silent)
            ASSERT_FALSE(c.connectTo(s.port()));
        // The first shortage cuts off all but a few; the accepts after it fail as long as the
        // threads are held, a few dozen times in this while.
        int last = -1;
        for (int i = 0; i < 100 && ended != last; ++i) {
            last = ended;
            std::this_thread::sleep_for(300ms);
        }
        open = s.srv->connections();
        cut = ended;
        holding = false;
        release.set_value();
        ASSERT_FALSE(page.connectTo(s.port()));
        ASSERT_TRUE(
            page.send(fill("GET {P} HTTP/1.1\r\nHost: {A}\r\nConnection: close\r\n\r\n", s)));
        a = page.read(false, 5s);
        (void)page.closedWithin(5s);
    }
    std::printf("%d of %zu connections cut off at the first shortage\n", cut, open);
    EXPECT_GT(cut, 0) << "no shortage came";
    EXPECT_LT(static_cast<std::size_t>(cut), open)
        << "the connections left after the first cut-off were cut off as well";
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->result_int(), 200u);
}

std::size_t threadCount() {
    std::size_t n = 0;
    DIR* d = ::opendir("/proc/self/task");
    if (!d) return 0;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n;
}

// Waits until the thread count is at least (or, with atMost, at most) n; gives the last count.
std::size_t threadsReach(std::size_t n, bool atMost) {
    std::size_t now = threadCount();
    for (int i = 0; i < 5000 && (atMost ? now > n : now < n); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        now = threadCount();
    }
    return now;
}

// close() while "check" runs inside act: the check runs on to its end, reading on a thread of its
// own beside the connection's, and once act has returned neither thread is left.
TEST(serverClose, aCheckInsideActEndsWithItsReader) {
    const std::size_t before = threadCount();
    {
        served s;
        // 512 MiB of content beside the launcher, so that the check is still running at close().
        fixtures::writeSparseGame(s.tmp / "Quarn-Pellmar.exe", std::int64_t{1} << 29, {5, 8, 1});
        client c(s.port());
        ASSERT_TRUE(c.send(fill("POST {P}check HTTP/1.1\r\nHost: {A}\r\nOrigin: http://{A}\r\n"
                                "X-Quarn: {X}\r\n\r\n",
                                s)));
        // The serve thread, the connection's and the check's reader.
        EXPECT_GE(threadsReach(before + 3, false), before + 3) << "no reader beside the check";
        ASSERT_TRUE(s.l.mu.held()) << "the check was over before close()";
        s.srv->close();
        EXPECT_TRUE(c.closedWithin(3s));
        s.stop(); // every connection thread has ended: act has returned
        EXPECT_FALSE(s.l.mu.held());
    }
    EXPECT_EQ(threadsReach(before, true), before) << "a thread of the check outlived it";
}

} // namespace
