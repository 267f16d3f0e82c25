// The development portal and game site (tools/devportal) as a process of the end-to-end tests.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace kestrune::testing {

// Runs on the ports this build's origins name; started once, on first use, and stopped when the
// test program ends.
class DevPortal {
  public:
    static DevPortal& get();
    ~DevPortal();
    DevPortal(const DevPortal&) = delete;
    DevPortal& operator=(const DevPortal&) = delete;

    bool ready() const { return ready_; }
    // Everything the devportal has logged so far (one line per request).
    std::string log() const;
    // Waits, with a deadline, until the log holds `text`.
    bool wait_for_log(const std::string& text) const;
    // Turns the game site's hold on game-data chunks on or off: while it is on, chunk requests
    // wait, each logged on arrival with the status "-". False when the devportal did not say yes.
    bool hold_chunks(bool on) const;

  private:
    DevPortal();

    std::filesystem::path folder_;
    pid_t pid_ = 0;
    bool ready_ = false;
};

}  // namespace kestrune::testing
