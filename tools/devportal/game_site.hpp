// The game site: the game at "/", the preload page "/precarga.html" and the game's data under
// "/datos/" that the preload page checks and downloads.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <string>

namespace kestrune::devportal {

struct GameSiteSettings {
    std::string portal_origin;          // the game page embeds the portal's /marco
    std::uint64_t game_data_bytes = 0;  // size of the game's data
};

void install_game_site(httplib::Server& server, const GameSiteSettings& settings);

}  // namespace kestrune::devportal
