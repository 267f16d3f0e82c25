// The launcher's entry point: assemble the app on the target's window shell and run its loop.
#include <cstdio>
#include <cstdlib>

#include "app/commands/launcher_commands.hpp"
#include "app/launcher_app.hpp"
#include "assembly/shell_options.hpp"
#include "platform/opener.hpp"

#ifdef _WIN32
#include "shell/webview2/webview2_shell.hpp"
using PlatformShell = kestrune::shell::WebView2Shell;
#else
#include "shell/gtk/gtk_shell.hpp"
using PlatformShell = kestrune::shell::GtkShell;
#endif

using namespace kestrune;

int main() {
    static app::CommandTable commands;
    app::add_launcher_commands(commands, {platform::open_address_with_desktop});

    auto shell = PlatformShell::create(assembly::make_shell_options(commands));
    if (!shell) {
        std::fprintf(stderr, "%s: %s\n", app::kStartupFailure.data(), shell.error().c_str());
        std::fflush(stderr);
        return EXIT_FAILURE;
    }
    const int status = (*shell)->run([](PlatformShell& s) { return app::start_launcher(s); });
    // Task threads may still be waiting on the network: end the process without tearing down
    // what they use.
    std::fflush(nullptr);
    std::_Exit(status);
}
