// The game site: the game at "/", the preload page "/precarga.html" and the game's data under
// "/datos/" that the preload page checks and downloads.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <string>

#include "game_data.hpp"
#include "request_log.hpp"

namespace kestrune::devportal {

struct GameSiteSettings {
    std::string portal_origin;          // the game page embeds the portal's /marco
    std::uint64_t game_data_bytes = 0;  // size of the game's data
};

// `log` and `hold` must outlive the server.
void install_game_site(httplib::Server& server, const GameSiteSettings& settings,
                       const RequestLog& log, ChunkHold& hold);

}  // namespace kestrune::devportal
