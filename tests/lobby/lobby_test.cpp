// The command core over a real store in a temporary folder. The only doubles are the lobby's
// function values: a picker and a starter that record their calls and can be held open.
#include "lobby/lobby.h"

#include "os/path.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using package::version57;

constexpr std::string_view exe = "Quarn-Pellmar.exe";

class act : public ::testing::Test {
  protected:
    fixtures::tempDir root;
    lobby::lobby l;
    std::vector<std::string> starts; // the paths start was called with
    std::error_code startAnswer;     // what start gives
    int picks = 0;

    act() {
        l.u.cache = root / "Versionen";
        l.u.pub = fixtures::testPub();
        l.dir = root / "app";
        fs::create_directories(l.dir);
        l.pick = [this] {
            ++picks;
            return std::string();
        };
        l.start = [this](const std::string& path) {
            starts.push_back(path);
            return startAnswer;
        };
    }

    std::string game(version57 v, std::size_t size = 2048) {
        return fixtures::writeGame(os::join(l.dir, exe), v, size);
    }

    // One command; whatever it answers, the lock is free again afterwards.
    lobby::result ask(std::string_view cmd) {
        lobby::result r = l.act(cmd);
        EXPECT_FALSE(l.mu.held()) << "after " << cmd << " -> " << r.Code;
        EXPECT_FALSE(r.Code.empty());
        return r;
    }
};

void expectResult(const lobby::result& r, std::string_view version, std::string_view code) {
    EXPECT_EQ(r.Version, version) << "code " << r.Code;
    EXPECT_EQ(r.Code, code) << "version " << r.Version;
}

TEST_F(act, checkTellsWhetherAGameIsPresent) {
    expectResult(ask("check"), "", "locked");
    game({5, 8, 1});
    expectResult(ask("check"), "5.8.1", "ready");
    EXPECT_EQ(picks, 0);
    EXPECT_TRUE(starts.empty());
}

TEST_F(act, onlyTheExactCommandTextsAreKnown) {
    game({5, 8, 1});
    using namespace std::string_view_literals;
    for (std::string_view cmd :
         {"Check"sv, "check "sv, " check"sv, ""sv, "CHECK"sv, "Play"sv, "Import"sv, "plays"sv,
          "pla"sv, "import\n"sv, "play\0"sv, "xyz"sv, "alive"sv}) {
        SCOPED_TRACE(std::string(cmd));
        expectResult(ask(cmd), "", "invalid");
    }
    EXPECT_EQ(picks, 0);
    EXPECT_TRUE(starts.empty());
}

TEST_F(act, playStartsTheGameOnceWithinTheCoolDown) {
    const std::string path = game({5, 8, 1});
    // Right after the record is built nothing has started yet: never "wait".
    expectResult(ask("play"), "5.8.1", "started");
    expectResult(ask("play"), "5.8.1", "wait");
    expectResult(ask("play"), "5.8.1", "wait");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0], path);
    EXPECT_TRUE(l.lastLaunch.has_value());
}

TEST_F(act, theCoolDownEndsAfterEightSeconds) {
    game({5, 8, 1});
    l.lastLaunch = std::chrono::steady_clock::now() - 7s;
    expectResult(ask("play"), "5.8.1", "wait");
    EXPECT_TRUE(starts.empty());

    l.lastLaunch = std::chrono::steady_clock::now() - 8s;
    const auto before = std::chrono::steady_clock::now();
    expectResult(ask("play"), "5.8.1", "started");
    EXPECT_EQ(starts.size(), 1u);
    ASSERT_TRUE(l.lastLaunch.has_value());
    EXPECT_GE(*l.lastLaunch, before); // the successful start is the new mark
}

TEST_F(act, aFailedStartMayBeRetriedAtOnce) {
    game({5, 8, 1});
    startAnswer = std::make_error_code(std::errc::permission_denied);
    expectResult(ask("play"), "5.8.1", "failed");
    expectResult(ask("play"), "5.8.1", "failed");
    EXPECT_EQ(starts.size(), 2u);
    EXPECT_FALSE(l.lastLaunch.has_value());

    startAnswer = {};
    expectResult(ask("play"), "5.8.1", "started");
    EXPECT_EQ(starts.size(), 3u);
}

TEST_F(act, aThrowingStartIsAFailedStart) {
    game({5, 8, 1});
    int calls = 0;
    l.start = [&calls](const std::string&) -> std::error_code {
        ++calls;
        throw std::runtime_error("starter broke");
    };
    expectResult(ask("play"), "5.8.1", "failed");
    EXPECT_FALSE(l.lastLaunch.has_value());
    expectResult(ask("play"), "5.8.1", "failed");
    EXPECT_EQ(calls, 2);

    l.start = nullptr; // an empty function value throws as well
    expectResult(ask("play"), "5.8.1", "failed");
}

TEST_F(act, playWithoutAGameIsLockedAndStartsNothing) {
    expectResult(ask("play"), "", "locked");
    // The store lookup comes before the cool-down test.
    l.lastLaunch = std::chrono::steady_clock::now();
    expectResult(ask("play"), "", "locked");
    EXPECT_TRUE(starts.empty());
}

TEST_F(act, playWithinTheCoolDownStillLooksAtTheStore) {
    const std::string path = game({5, 8, 1});
    expectResult(ask("play"), "5.8.1", "started");

    const std::string newer = os::join(l.u.cache, "5.9.0", exe);
    fs::create_directories(os::join(l.u.cache, "5.9.0"));
    fixtures::writeGame(newer, {5, 9, 0});
    expectResult(ask("play"), "5.9.0", "wait");

    fs::remove(newer);
    fs::remove(path);
    expectResult(ask("play"), "", "locked");
    EXPECT_EQ(starts.size(), 1u);
}

TEST_F(act, aCancelledImportReportsTheVersionPresent) {
    expectResult(ask("import"), "", "cancel");
    game({5, 8, 1});
    expectResult(ask("import"), "5.8.1", "cancel");
    EXPECT_EQ(picks, 2);
    EXPECT_TRUE(starts.empty());
}

TEST_F(act, aThrowingPickerCancelsTheImport) {
    game({5, 8, 1});
    l.pick = []() -> std::string { throw std::runtime_error("dialog broke"); };
    expectResult(ask("import"), "5.8.1", "cancel");
    l.pick = nullptr;
    expectResult(ask("import"), "5.8.1", "cancel");
}

// A one-shot signal between the test and a double running on the command's thread.
class once {
  public:
    void raise() { p_.set_value(); }
    void await() const { f_.wait(); }

  private:
    std::promise<void> p_;
    std::shared_future<void> f_ = p_.get_future().share();
};

// While one command is held inside a double, every other command is turned away at once.
void expectAllBusy(lobby::lobby& l, std::string_view during) {
    using namespace std::string_view_literals;
    for (std::string_view cmd :
         {"check"sv, "play"sv, "import"sv, "xyz"sv, ""sv, "Check"sv, "alive"sv}) {
        SCOPED_TRACE(std::string(cmd) + " during " + std::string(during));
        const lobby::result r = l.act(cmd);
        EXPECT_EQ(r.Code, "busy");
        EXPECT_EQ(r.Version, "");
        EXPECT_TRUE(l.mu.held());
    }
}

TEST_F(act, everyCommandIsBusyWhileAStartRuns) {
    game({5, 8, 1});
    once entered, release;
    l.start = [&](const std::string& path) {
        starts.push_back(path);
        entered.raise();
        release.await();
        return std::error_code{};
    };
    lobby::result first;
    std::thread t([&] { first = l.act("play"); });
    entered.await();
    expectAllBusy(l, "start");
    release.raise();
    t.join();
    expectResult(first, "5.8.1", "started");
    EXPECT_FALSE(l.mu.held());
    EXPECT_EQ(starts.size(), 1u);
    EXPECT_EQ(picks, 0); // the turned-away import never opened the picker
}

TEST_F(act, everyCommandIsBusyWhileThePickerIsOpen) {
    game({5, 8, 1});
    once entered, release;
    l.pick = [&] {
        ++picks;
        entered.raise();
        release.await();
        return std::string();
    };
    lobby::result first;
    std::thread t([&] { first = l.act("import"); });
    entered.await();
    expectAllBusy(l, "pick");
    release.raise();
    t.join();
    expectResult(first, "5.8.1", "cancel");
    EXPECT_FALSE(l.mu.held());
    EXPECT_EQ(picks, 1);
    EXPECT_TRUE(starts.empty());
}

TEST_F(act, twoChecksAtTheSameMomentGiveOneAnswerAndOneBusy) {
    // A large game makes each check hash for a while. The second check is sent while the first
    // one is seen holding the lock, and counts only when the first still holds it after the
    // second has been answered, so the two truly overlapped.
    game({5, 8, 1}, std::size_t{8} << 20);
    int overlapped = 0;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        std::atomic<bool> done{false};
        lobby::result first;
        std::thread t([&] {
            first = l.act("check");
            done = true;
        });
        while (!l.mu.held() && !done)
            std::this_thread::yield();
        const bool heldBefore = l.mu.held();
        const lobby::result second = l.act("check");
        const bool heldAfter = l.mu.held() && !done;
        t.join();

        expectResult(first, "5.8.1", "ready");
        if (heldBefore && heldAfter) {
            ++overlapped;
            expectResult(second, "", "busy");
        } else if (second.Code == "busy") {
            EXPECT_EQ(second.Version, "");
        } else {
            expectResult(second, "5.8.1", "ready");
        }
        EXPECT_FALSE(l.mu.held());
    }
    EXPECT_GT(overlapped, 0) << "no check was ever seen inside another";
}

} // namespace
