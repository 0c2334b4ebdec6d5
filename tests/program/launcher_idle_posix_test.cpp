// The built launcher's idle exit in real time, the one test that waits out the program's own two
// minutes: four launchers side by side for about two and a half minutes, one left alone, one that
// gets only refused requests, one that gets a GET of a missing file in its token folder, and one
// whose file chooser is still open. Each must end 120 to 123 seconds after its last accepted
// request, and the open chooser's whole process group with it. (launcher::run under load with a
// short limit is tests/launcher/startup_posix_test.cpp.)
#include "tests/support/harness_posix.h"
#include "tests/support/launched_posix.h"
#include "tests/support/loopback.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

using harness::clock;
using namespace std::chrono_literals;
using secs = std::chrono::duration<double>;

enum mode { alone, refused, missingFile, chooser };

struct outcome {
    std::string error;
    std::optional<int> status;
    // The last accepted request, sent and answered (the launcher counts whole seconds from
    // somewhere between the two): the start itself, or a request of the test; the end.
    clock::time_point earliest, latest, ended;
    int requestStatus[2] = {0, 0};
    pid_t chooser = 0;
    bool chooserInOwnGroup = false, chooserGone = false;
};

// A file chooser that records its process id and waits in a child of its own, so that only
// the end of its whole process group ends it.
void waitingChooser(launched::world& w, const std::string& pidFile) {
    harness::standins::script(w.s.bin + "/zenity", "#!/bin/sh\n"
                                                   "echo $$ > '" +
                                                       pidFile +
                                                       "'\n"
                                                       "/bin/sleep 600\n"
                                                       "exit 1\n");
}

void runOne(mode m, outcome& o) {
    launched::world w;
    const std::string pidFile = w.s.rec + "/chooser.pid";
    if (m == chooser) waitingChooser(w, pidFile);
    if (!w.p.start(harness::launcherBinary(), w.env(), w.place.path())) {
        o.error = "not started";
        return;
    }
    o.earliest = w.p.started();
    const auto address = w.address();
    o.latest = clock::now();
    if (!address) {
        o.error = "no address";
        return;
    }
    if (m == refused || m == missingFile) {
        std::this_thread::sleep_until(o.latest + 30s);
        const auto requestStart = clock::now();
        const std::string missing = "/" + address->token + "/nichtda.txt";
        if (m == refused) {
            // Another form of the host, and a command without its origin: both refused.
            o.requestStatus[0] = loopback::statusOf(loopback::get(
                address->port, missing, "localhost:" + std::to_string(address->port)));
            o.requestStatus[1] = loopback::statusOf(loopback::ask(
                address->port, "POST /" + address->token + "/check HTTP/1.1\r\nHost: " +
                                   address->host + "\r\nConnection: close\r\n\r\n"));
        } else {
            o.requestStatus[0] =
                loopback::statusOf(loopback::get(address->port, missing, address->host));
            o.earliest = requestStart;
            o.latest = clock::now();
        }
    }
    std::optional<loopback::client> importer;
    if (m == chooser) {
        o.earliest = clock::now();
        if (auto c = loopback::client::connect(address->port)) importer = std::move(*c);
        if (importer)
            importer->send("POST /" + address->token +
                           "/import HTTP/1.1\r\nHost: " + address->host + "\r\nOrigin: http://" +
                           address->host + "\r\nX-Quarn: " QUARN_XQUARN_VALUE "\r\n\r\n");
        if (!harness::waitUntil([&] { return !harness::readText(pidFile).empty(); }, 30s)) {
            o.error = "no chooser";
            return;
        }
        o.latest = clock::now();
        o.chooser = std::atoi(harness::readText(pidFile).c_str());
        // Its own group: the stand-in and its sleep, and nothing else.
        o.chooserInOwnGroup =
            harness::waitUntil([&] { return harness::liveInGroup(o.chooser) == 2; }, 5s);
    }
    o.status = w.p.wait(300s);
    o.ended = w.p.ended();
    if (m == chooser) {
        o.chooserGone =
            harness::waitUntil([&] { return harness::liveInGroup(o.chooser) == 0; }, 5s);
        if (!o.chooserGone && o.chooser > 0) ::kill(-o.chooser, SIGKILL);
    }
}

TEST(LauncherIdle, EndsTwoMinutesAfterTheLastAcceptedRequest) {
    const char* names[] = {"left alone", "refused requests", "missing file", "open chooser"};
    outcome results[std::size(names)];
    std::vector<std::thread> threads;
    for (int m = alone; m <= chooser; ++m)
        threads.emplace_back(runOne, static_cast<mode>(m), std::ref(results[m]));
    for (auto& t : threads)
        t.join();

    for (int m = alone; m <= chooser; ++m) {
        const outcome& o = results[m];
        SCOPED_TRACE(names[m]);
        ASSERT_EQ(o.error, "");
        ASSERT_TRUE(o.status.has_value()) << "still running after five minutes";
        EXPECT_EQ(*o.status, 0);
        std::printf("%s: ended %.1f s after the last accepted request (at the latest)\n", names[m],
                    secs(o.ended - o.latest).count());
        // The clock counts whole seconds, so a second less in real time is possible.
        EXPECT_GE(secs(o.ended - o.earliest).count(), 119.0);
        EXPECT_LE(secs(o.ended - o.latest).count(), 124.5);
    }
    EXPECT_EQ(results[refused].requestStatus[0], 404);
    EXPECT_EQ(results[refused].requestStatus[1], 403);
    EXPECT_EQ(results[missingFile].requestStatus[0], 404);
    const outcome& c = results[chooser];
    EXPECT_GT(c.chooser, 0);
    EXPECT_TRUE(c.chooserInOwnGroup);
    EXPECT_TRUE(c.chooserGone) << "the chooser outlived the launcher";
}

} // namespace
