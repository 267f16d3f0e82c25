// The game window: the game site in a window of the program's own, which keeps the player on
// the game site, sends every other address to the browser and toggles fullscreen on request.
// The commands `jugar` (task) and `pantalla_completa` (inline).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "app/commands/command_table.hpp"
#include "app/opener/abrir_afuera.hpp"
#include "app/settings/settings.hpp"
#include "shell/shell.hpp"

namespace kestrune::app::game {

inline constexpr shell::Size kInnerSize{1280, 800};
inline constexpr shell::Size kMinimumSize{960, 600};
// The window title takes at most this many code points of the page's title.
inline constexpr std::size_t kTitleCodePoints = 120;

// The game site's host name as URLs serialize it, without the port ("juego.kestrune.ar").
const std::string& game_site_hostname();

// Decides a navigation of the game window's main frame. https on `game_hostname` (any port,
// path, query or fragment) and exactly "about:blank" stay in the window; an address that may be
// opened outside goes to `open` (its failure ignored) and is cancelled; anything else is
// cancelled silently.
shell::Navigation navigation_rule(std::string_view address, std::string_view game_hostname,
                                  const AddressOpener& open);

// The window title for a page title: its first kTitleCodePoints code points without C0 controls,
// DEL and bidirectional embeddings, overrides and isolates, or the product name when what is left
// is empty or only Unicode white space.
std::string window_title(std::string_view page_title);

// Everything a new game window is created with.
shell::WindowAttributes game_window_attributes(shell::Shell& shell, std::string label,
                                               const settings::Ajustes& ajustes,
                                               AddressOpener open);

// Run when the game window `label` has been destroyed: unless another game window is still
// open, brings the launcher window back (unminimise, show, focus; failures ignored). Main thread.
void restore_launcher(shell::Shell& shell, std::string_view label);

// `jugar`: opens a new game window ("juego-N", N from one counter for the whole process). Runs
// on a worker; the window operations go to the main thread. Error: the shell's text when the
// window cannot be created.
CommandResult jugar(CommandContext& context, const AddressOpener& open);
CommandBody jugar_command(AddressOpener open);

// `pantalla_completa`: toggles fullscreen of the calling window. Main thread. Error: the
// shell's text.
CommandResult pantalla_completa(CommandContext& context);

}  // namespace kestrune::app::game
