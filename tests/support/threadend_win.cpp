// A thread's end on Windows: a handle to the thread, which is signalled once the thread has
// ended. (The runtime's thread-local destructors are no witness here: under Wine the first
// thread of a process to use one sometimes never runs it.)
#include "tests/support/threadend.h"

#include <windows.h>

namespace fixtures {

struct threadEnd::impl {
    HANDLE thread = nullptr;
};

threadEnd::threadEnd() : p_(std::make_unique<impl>()) {}

threadEnd::~threadEnd() {
    if (p_->thread) CloseHandle(p_->thread);
}

void threadEnd::watch() {
    p_->thread = OpenThread(SYNCHRONIZE, FALSE, GetCurrentThreadId());
}

bool threadEnd::ended() const {
    return p_->thread && WaitForSingleObject(p_->thread, 0) == WAIT_OBJECT_0;
}

} // namespace fixtures
