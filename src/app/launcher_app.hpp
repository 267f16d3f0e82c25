// Start-up of the launcher on top of a window shell: the launcher window and the set-up step.
#pragma once

#include <functional>
#include <string>

#include "app/update/installer_kind.hpp"
#include "shell/shell.hpp"

namespace kestrune::app {

inline constexpr std::string_view kStartupFailure = "no se pudo abrir Kestrune";

// The launcher window, for this copy of the program and for a copy packaged as `kind`.
shell::WindowAttributes launcher_window_attributes();
shell::WindowAttributes launcher_window_attributes(update::InstallerKind kind);

// When the launcher window is destroyed, the preload window goes with it. Does nothing when
// there is no launcher window.
void install_setup_step(shell::Shell& shell);

// Opens the launcher window and runs the set-up step. Returns 0, or a non-zero status after
// writing the failure to standard error and handing its text to `tell_player`. Main thread.
int start_launcher(shell::Shell& shell,
                   const std::function<void(const std::string& failure)>& tell_player = {});

}  // namespace kestrune::app
