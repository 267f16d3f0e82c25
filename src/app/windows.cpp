/*
 * Destroys the preload window by label, once it is known to exist.
 */
#include "app/windows.hpp"

namespace kestrune::app {

void destroy_preload_window(shell::Shell& shell) {
    if (shell.has_window(kPreloadLabel)) (void)shell.destroy(kPreloadLabel);
}

}  // namespace kestrune::app
