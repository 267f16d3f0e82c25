// The portal's small news page, /marco, that the game page embeds in an iframe: a frame from
// another site inside the game window, with a link that navigates inside the frame and one that
// takes the whole window to the portal.
#pragma once

#include <httplib.h>

namespace kestrune::devportal {

void install_frame(httplib::Server& server);

}  // namespace kestrune::devportal
