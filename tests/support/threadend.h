// Whether a thread has ended: watch() on the thread, ended() from any other. For tests that show
// a thread does not outlive the call that started it.
#pragma once

#include <atomic>
#include <memory>

namespace fixtures {

class threadEnd {
  public:
    threadEnd();
    ~threadEnd();
    threadEnd(const threadEnd&) = delete;
    threadEnd& operator=(const threadEnd&) = delete;

    // Called on the thread to watch, once.
    void watch();
    // True once the watched thread has ended: no code of it runs any more.
    bool ended() const;

  private:
    struct impl;
    std::unique_ptr<impl> p_;
};

} // namespace fixtures
