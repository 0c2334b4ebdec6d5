// A thread's end on POSIX: a thread-local object's destructor runs as the thread ends, after
// everything else it ran and before a join of it returns. It waits a little before it notes the
// end, so that a thread still running when it should have ended shows as not ended.
#include "tests/support/threadend.h"

#include <chrono>
#include <thread>

namespace fixtures {

struct threadEnd::impl {
    std::atomic<bool> ended{false};
};

namespace {
struct endNote {
    std::atomic<bool>* ended = nullptr;
    ~endNote() {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (ended) ended->store(true);
    }
};
} // namespace

threadEnd::threadEnd() : p_(std::make_unique<impl>()) {}
threadEnd::~threadEnd() = default;

void threadEnd::watch() {
    thread_local endNote note;
    note.ended = &p_->ended;
}

bool threadEnd::ended() const {
    return p_->ended.load();
}

} // namespace fixtures
