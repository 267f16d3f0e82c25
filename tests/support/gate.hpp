// A one-way gate for tests: threads wait, with a cap, until the test opens it. A mutex and a
// condition variable rather than a semaphore or an atomic wait, whose wake-ups libstdc++ 12 can
// lose where it has no futexes (Windows).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kestrune::testing {

class Gate {
  public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // true when the gate was opened within `at_most`.
    bool wait(std::chrono::milliseconds at_most) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, at_most, [&] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

}  // namespace kestrune::testing
