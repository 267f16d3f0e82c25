// The launcher's options for the GTK window shell: identity, app origin, permission check and
// command dispatch. The program, the end-to-end tests and the benchmarks build the shell from
// the same options. Part of the program's assembly: the only place where the launcher's portable
// code meets the GTK backend.
#pragma once

#include "app/commands/command_table.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace kestrune::assembly {

// `commands` must outlive the shell built from the options.
shell::GtkShellOptions make_shell_options(const app::CommandTable& commands);

}  // namespace kestrune::assembly
