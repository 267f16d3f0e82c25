// What the program does when it loses its display (an X11 session that ends, or an X server that
// crashes): GDK's own handler ends the program at once, without the clean-ups that remove what
// other programs see (the navigation gate's folder).
#pragma once

namespace kestrune::shell {

// From now on a lost X display ends the program with status 0 after its clean-ups
// (platform::end_process). Call it once the display is open; on Wayland it does nothing (GTK
// ends the program itself there, with no hook before).
void end_cleanly_when_the_display_is_lost();

}  // namespace kestrune::shell
