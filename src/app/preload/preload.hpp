// The game data preload: a hidden window on the game site's preload page, which checks and
// downloads the data with the site's own code, and the relay of its progress reports to the
// launcher page as the event "precarga". The host keeps no state: the window is found by label.
#pragma once

#include <string>
#include <string_view>

#include "app/commands/command_table.hpp"
#include "shell/shell.hpp"

namespace kestrune::app {

inline constexpr std::string_view kPreloadPagePath = "/precarga.html";
inline constexpr std::string_view kRepairFragment = "#reparar";
inline constexpr std::string_view kPreloadEvent = "precarga";
inline constexpr std::string_view kOnlyThePreloadWindow = "solo la ventana de la descarga";

// The game site's origin followed by "/precarga.html".
std::string preload_page_address();

// The preload window's navigation rule: the address without its fragment must be the preload
// page address (both normalised); everything else, about:blank included, is cancelled.
shell::Navigation preload_navigation(const std::string& address);

// Label "precarga", title "Kestrune", hidden, unfocused, off the taskbar, the shell's default
// size, on the preload page ("#reparar" added when repairing) under the navigation rule above.
shell::WindowAttributes preload_window_attributes(bool reparar);

// `precarga` {reparar}, a task: null once a preload window exists. Without `reparar` a running
// preload is left alone; with it, that window is destroyed and, once it is gone, a new one opens
// on the page with "#reparar". Error: the shell's description of a failed creation.
CommandResult precarga(CommandContext& context);

// `precarga_avance` {avance}, inline: relays one report to the launcher window, and after a
// final one ("listo" or "error") destroys the calling window from a task, after the answer.
// Errors: the argument error; "solo la ventana de la descarga" for any window but "precarga".
CommandResult precarga_avance(CommandContext& context);

}  // namespace kestrune::app
