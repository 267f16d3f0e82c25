// The launcher as src/main.cpp assembles it (same shell options, app origin, command table and
// launcher window), except that the first command a page calls signals the start-up driver and
// ends the program. The launcher page's first script starts with `listen` (which the shell
// answers itself) and goes straight on to commands, so the first command marks that script.
#include <cstdio>
#include <cstdlib>

#include "app/commands/launcher_commands.hpp"
#include "app/launcher_app.hpp"
#include "assembly/launcher_shell_options.hpp"
#include "platform/opener.hpp"
#include "ready_signal.hpp"
#include "shell/gtk/gtk_shell.hpp"

using namespace kestrune;

int main() {
    static app::CommandTable commands;
    app::add_launcher_commands(commands, {platform::open_address_with_desktop});

    shell::ShellOptions options = assembly::make_launcher_shell_options(commands);
    options.handle_call = [](shell::Shell&, shell::Call) {
        bench_startup::signal_ready_and_exit();
    };

    auto shell = shell::GtkShell::create(std::move(options));
    if (!shell) {
        std::fprintf(stderr, "%s: %s\n", app::kStartupFailure.data(), shell.error().c_str());
        return EXIT_FAILURE;
    }
    const int status = (*shell)->run([](shell::GtkShell& s) { return app::start_launcher(s); });
    std::fflush(nullptr);
    std::_Exit(status);
}
