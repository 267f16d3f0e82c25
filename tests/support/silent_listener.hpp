// A TCP listener on 127.0.0.1 that accepts connections and never sends a byte: a server that
// hangs after the handshake.
#pragma once

#include <atomic>
#include <thread>
#include <vector>

namespace kestrune::testing {

class SilentListener {
  public:
    SilentListener();  // aborts the test process when no socket can be had
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    int port() const { return port_; }
    int accepted() const { return accepted_.load(); }

  private:
    int socket_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::vector<int> connections_;  // held open until destruction; touched by the thread only
    std::thread thread_;
};

}  // namespace kestrune::testing
