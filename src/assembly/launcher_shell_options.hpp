// The launcher's options for the window shell: identity, app origin, permission check, command
// dispatch, where downloads go and the engine's switches. The program, the end-to-end tests and the
// benchmarks build the shell from the same options, whichever backend it is.
#pragma once

#include "app/commands/command_table.hpp"
#include "app/opener/abrir_afuera.hpp"
#include "platform/opener.hpp"
#include "shell/shell_options.hpp"

namespace kestrune::assembly {

// `commands` must outlive the shell built from the options. A page's download is opened outside
// with `open_outside` when it is an address abrir_afuera lets out.
shell::ShellOptions make_launcher_shell_options(
    const app::CommandTable& commands,
    app::AddressOpener open_outside = platform::open_address_with_desktop);

}  // namespace kestrune::assembly
