// The launcher's entry point: assemble the app on the GTK shell and run the main loop.
#include <cstdio>
#include <cstdlib>

#include "app/assets/app_origin.hpp"
#include "app/commands/launcher_commands.hpp"
#include "app/config/config.hpp"
#include "app/config/permissions.hpp"
#include "app/launcher_app.hpp"
#include "platform/opener.hpp"
#include "shell/gtk/gtk_shell.hpp"

using namespace kestrune;

int main() {
    static app::CommandTable commands;
    app::add_launcher_commands(commands, {platform::open_address_with_desktop});
    const auto& permissions = config::PermissionTable::built_in();

    shell::GtkShellOptions options;
    options.identifier = config::kIdentifier;
    options.app_scheme = app::serve_app_request;
    options.authorize = [&permissions](std::string_view command, std::string_view label,
                                       std::string_view origin) {
        return permissions.is_allowed(command, label, origin);
    };
    options.refusal_text = config::refusal_text;
    options.handle_call = [](shell::Shell& shell, shell::Call call) {
        commands.dispatch(shell, std::move(call));
    };

    auto shell = shell::GtkShell::create(std::move(options));
    if (!shell) {
        std::fprintf(stderr, "%s: %s\n", app::kStartupFailure.data(), shell.error().c_str());
        return EXIT_FAILURE;
    }
    const int status = (*shell)->run([](shell::GtkShell& s) { return app::start_launcher(s); });
    // Task threads may still be waiting on the network: end the process without tearing down
    // what they use.
    std::fflush(nullptr);
    std::_Exit(status);
}
