// Kept apart from the shell: Xlib's header defines names (Window, None, Status) that the shell
// uses for its own things.
#include "shell/gtk/display_loss.hpp"

#include <X11/Xlib.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include "platform/process_end.hpp"

namespace kestrune::shell {
namespace {

// Nothing more can be said to the server, and Xlib ends the program if this returns: it ends
// here, after the clean-ups. The session is over, which is no failure of the launcher's.
int on_display_lost(Display*) {
    platform::end_process(0);
}

}  // namespace

void end_cleanly_when_the_display_is_lost() {
    if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) XSetIOErrorHandler(on_display_lost);
}

}  // namespace kestrune::shell
