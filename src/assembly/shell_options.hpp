// The launcher's options for the window shell: identity, app origin, permission check, command
// dispatch and the engine's switches. The program, the end-to-end tests and the benchmarks build
// the shell from the same options, whichever backend it is.
#pragma once

#include "app/commands/command_table.hpp"
#include "shell/shell_options.hpp"

namespace kestrune::assembly {

// `commands` must outlive the shell built from the options.
shell::ShellOptions make_shell_options(const app::CommandTable& commands);

}  // namespace kestrune::assembly
