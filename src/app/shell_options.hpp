// The launcher's options for the GTK window shell: identity, app origin, permission check and
// command dispatch. The program and the benchmarks build the shell from the same options.
#pragma once

#include "app/commands/command_table.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace kestrune::app {

// `commands` must outlive the shell built from the options.
shell::GtkShellOptions make_shell_options(const CommandTable& commands);

}  // namespace kestrune::app
