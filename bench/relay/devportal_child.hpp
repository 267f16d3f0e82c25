// The development portal and game site (tools/devportal) as a child of the relay benchmark, on
// the loopback ports this build's origins name.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace bench_relay {

// Whether this build's game site and portal are on loopback: a benchmark must never send its
// traffic to the real hosts.
bool origins_on_loopback();

// A throw-away profile: a new folder under the temporary folder named from `prefix`, with the
// web data, cache and settings folders (XDG_DATA_HOME, XDG_CACHE_HOME, XDG_CONFIG_HOME) in it and
// set in this process's environment, for the launcher in it and every program it starts.
std::expected<std::filesystem::path, std::string> make_scratch_profile(const std::string& prefix);

class DevPortal {
  public:
    // Checks that both ports are free, starts the devportal with its log in `folder` and waits
    // until it listens. The error says what is in the way.
    static std::expected<std::unique_ptr<DevPortal>, std::string> start(
        const std::filesystem::path& program, const std::filesystem::path& folder);
    ~DevPortal() { stop(); }
    DevPortal(const DevPortal&) = delete;
    DevPortal& operator=(const DevPortal&) = delete;

    // Ends it and waits for it; does nothing the second time.
    void stop();
    pid_t pid() const { return pid_; }
    // Everything it has logged: one line per request, a held one with the status "-".
    std::string log() const;
    // From now on every request for a chunk of the game data waits until the devportal stops.
    std::expected<void, std::string> hold_game_data() const;

  private:
    DevPortal(pid_t pid, std::filesystem::path log) : pid_(pid), log_(std::move(log)) {}

    pid_t pid_;
    std::filesystem::path log_;
};

}  // namespace bench_relay
