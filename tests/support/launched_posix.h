// What the tests that load a running launcher share: one start of the launcher in a fresh
// temporary world with a stand-in browser (the built program, or launcher::run with other limits
// in a child of the test process), and this test process's own descriptor limit raised for the
// many sockets of its peers.
#pragma once

#include "launcher/startup.h"
#include "tests/support/harness_posix.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace launched {

// One launcher start in a fresh temporary world, with a stand-in browser that records its
// arguments.
struct world {
    harness::standins s;
    fixtures::tempDir place;
    harness::process p;

    world() { s.recorder("google-chrome"); }

    std::vector<std::string> env() const {
        return harness::launcherEnv(
            s.bin, {"XDG_CACHE_HOME=" + (place / "cache"), "HOME=" + place.path()});
    }
    // launcher::run with these limits, in a child of this process made by fork() (so call it
    // while no other thread runs here), with RLIMIT_NOFILE `limit` and `inherited` descriptors
    // more, as harness::process::startLimited starts the built program.
    bool run(const launcher::settings& limits, rlim_t limit, int inherited) {
        return p.runLimited([&limits] { return launcher::run(limits); }, env(), place.path(), limit,
                            inherited);
    }
    // The lobby address the browser was given, once it was started (within 30 s).
    std::optional<harness::lobbyAddress> address() {
        using namespace std::chrono_literals;
        if (!harness::waitUntil([&] { return !s.calls("google-chrome").empty() || !p.running(); },
                                30s))
            return std::nullopt;
        const auto calls = s.calls("google-chrome");
        if (calls.empty() || calls[0].empty() || !calls[0][0].starts_with("--app="))
            return std::nullopt;
        return harness::parseAddress(calls[0][0].substr(6));
    }
};

// Raises this process's descriptor limit to its hard limit; the test is skipped when that is
// below `needed` (the caller returns when testing::Test::IsSkipped()).
inline void raiseOwnLimit(rlim_t needed) {
    rlimit r{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &r), 0);
    r.rlim_cur = r.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &r), 0);
    if (r.rlim_cur != RLIM_INFINITY && r.rlim_cur < needed)
        GTEST_SKIP() << "needs " << needed << " descriptors, the hard limit is " << r.rlim_cur;
}

} // namespace launched
