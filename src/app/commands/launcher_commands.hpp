// Registers the launcher's commands in a command table.
#pragma once

#include "app/commands/command_table.hpp"
#include "app/opener/abrir_afuera.hpp"

namespace kestrune::app {

struct CommandDependencies {
    // Opens an address with the desktop; tests pass a recorder.
    AddressOpener open_address;
};

void add_launcher_commands(CommandTable& table, CommandDependencies dependencies);

}  // namespace kestrune::app
