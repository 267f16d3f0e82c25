// The game's data as the game site serves it to its preload page: a manifest that lists the
// chunks with their size and SHA-256, and the chunks themselves. A chunk's bytes are
// pseudo-random and depend only on its number, so they are the same on every run, and a stored
// copy stays valid across restarts of the devportal.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "request_log.hpp"

namespace kestrune::devportal {

inline constexpr std::uint64_t kChunkBytes = 1024 * 1024;

class GameData {
  public:
    explicit GameData(std::uint64_t total_bytes) : total_bytes_(total_bytes) {}

    std::size_t chunk_count() const;
    // "trozo-0000.bin", ...
    static std::string chunk_name(std::size_t index);
    // The whole chunk; the last one may be shorter than kChunkBytes.
    std::string chunk(std::size_t index) const;
    // {"version":..,"total":..,"trozos":[{"nombre":..,"bytes":..,"sha256":..},..]}; the hashes
    // are computed on first use (a second or so for a few hundred MB).
    const std::string& manifest() const;

  private:
    std::uint64_t total_bytes_;
    mutable std::once_flag manifest_once_;
    mutable std::string manifest_;
};

// A switch that holds chunk requests back, so that a test can act while a download is surely
// in progress. While it is on, a chunk request is logged when it arrives (status "-") and then
// waits until the switch is turned off.
class ChunkHold {
  public:
    void set(bool on);
    // Off for good: called at shutdown, so that no waiting request holds up the server's stop.
    void stop();
    // When the hold is on: calls `arrived`, then waits until it is off.
    template <class Arrived>
    void wait_while_on(Arrived arrived) const {
        std::unique_lock lock(mutex_);
        if (!on_) return;
        arrived();
        changed_.wait(lock, [this] { return !on_; });
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool on_ = false;
    bool stopped_ = false;
};

// GET /datos/manifiesto.json and /datos/trozo-NNNN.bin, never cached by the client, so that a
// repair downloads (and the log shows) every chunk again. POST /control/retener-trozos and
// /control/soltar-trozos turn `hold` on and off (204); `log` and `hold` must outlive the server.
void install_game_data(httplib::Server& server, std::uint64_t total_bytes, const RequestLog& log,
                       ChunkHold& hold);

}  // namespace kestrune::devportal
