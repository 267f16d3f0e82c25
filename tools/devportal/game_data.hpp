// The game's data as the game site serves it to its preload page: a manifest that lists the
// chunks with their size and SHA-256, and the chunks themselves. A chunk's bytes are
// pseudo-random and depend only on its number, so they are the same on every run, and a stored
// copy stays valid across restarts of the devportal.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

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

// GET /datos/manifiesto.json and /datos/trozo-NNNN.bin, never cached by the client, so that a
// repair downloads (and the log shows) every chunk again.
void install_game_data(httplib::Server& server, std::uint64_t total_bytes);

}  // namespace kestrune::devportal
