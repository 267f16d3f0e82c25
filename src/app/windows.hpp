// The launcher's windows, found by label whenever they are needed.
#pragma once

#include <string_view>

#include "shell/shell.hpp"

namespace kestrune::app {

inline constexpr std::string_view kLauncherLabel = "launcher";
inline constexpr std::string_view kPreloadLabel = "precarga";
inline constexpr std::string_view kGameLabelPrefix = "juego-";

// Destroys the preload window if there is one; failures are ignored. Main thread.
void destroy_preload_window(shell::Shell& shell);

}  // namespace kestrune::app
