// Calls that a signal interrupts are made again until they give a real answer; any other
// answer, a failure or an end of file, is given at once.
#include "os/eintr_posix.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

void onSignal(int) {}

// The pipe's two ends, closed when it goes.
struct pipeEnds {
    int read = -1, write = -1;
    pipeEnds() {
        int ends[2];
        if (::pipe(ends) == 0) read = ends[0], write = ends[1];
    }
    ~pipeEnds() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
    }
    pipeEnds(const pipeEnds&) = delete;
    pipeEnds& operator=(const pipeEnds&) = delete;
};

TEST(uninterrupted, aReadCutOffBySignalsGoesOnUntilTheDataComes) {
    // A handler installed without SA_RESTART: a read that waits fails with EINTR when the
    // signal arrives.
    struct sigaction sa {
    }, old{};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
    pipeEnds p;
    ASSERT_GE(p.read, 0);

    std::atomic<int> calls{0}, interrupted{0};
    ssize_t got = 0;
    char byte = 0;
    std::thread reader([&] {
        got = os::uninterrupted([&] {
            ++calls;
            const ssize_t n = ::read(p.read, &byte, 1);
            if (n < 0 && errno == EINTR) ++interrupted;
            return n;
        });
    });
    // Signals until the read has been cut off twice, then the byte it waits for.
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         interrupted < 2 && std::chrono::steady_clock::now() < until;) {
        ::pthread_kill(reader.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(::write(p.write, "x", 1), 1);
    reader.join();
    ::sigaction(SIGUSR1, &old, nullptr);

    EXPECT_GE(interrupted.load(), 2);
    EXPECT_EQ(calls.load(), interrupted.load() + 1);
    EXPECT_EQ(got, 1);
    EXPECT_EQ(byte, 'x');
}

TEST(uninterrupted, anyOtherAnswerIsGivenAfterOneCall) {
    struct call {
        const char* name;
        ssize_t (*run)(int readEnd);
        ssize_t result;
        int error; // errno after a failure
    };
    const call calls[] = {
        // An end of file is an answer, even with an EINTR left in errno from before.
        {.name = "end of file",
         .run =
             [](int readEnd) {
                 char c;
                 errno = EINTR;
                 return ::read(readEnd, &c, 1);
             },
         .result = 0,
         .error = 0},
        {.name = "another failure",
         .run = [](int) { return static_cast<ssize_t>(::open("/nonexistent/quarn", O_RDONLY)); },
         .result = -1,
         .error = ENOENT},
    };
    for (const call& c : calls) {
        SCOPED_TRACE(c.name);
        pipeEnds p;
        ASSERT_GE(p.read, 0);
        ::close(p.write);
        p.write = -1;
        int n = 0;
        const ssize_t r = os::uninterrupted([&] {
            ++n;
            return c.run(p.read);
        });
        EXPECT_EQ(r, c.result);
        if (r < 0) {
            EXPECT_EQ(errno, c.error);
        }
        EXPECT_EQ(n, 1);
    }
}

} // namespace
