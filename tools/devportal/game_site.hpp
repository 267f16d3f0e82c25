// The game site: the game at "/" and the preload page "/precarga.html".
#pragma once

#include <httplib.h>

namespace kestrune::devportal {

void install_game_site(httplib::Server& server);

}  // namespace kestrune::devportal
