// The one shutdown flag: handlers that wait (slow, hang) wake on it, so that a SIGTERM ends the
// process at once instead of waiting for their timers or for a client that never leaves.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kestrune::devportal {

class Stopping {
  public:
    void request() {
        {
            std::lock_guard lock(mutex_);
            requested_ = true;
        }
        changed_.notify_all();
    }

    // Waits up to `duration`; true when shutdown was requested meanwhile.
    template <class Rep, class Period>
    bool wait_for(std::chrono::duration<Rep, Period> duration) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, duration, [this] { return requested_; });
    }

    void wait() const {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return requested_; });
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool requested_ = false;
};

}  // namespace kestrune::devportal
