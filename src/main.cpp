// The launcher's entry point: assemble the app on the target's window shell and run its loop.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/commands/launcher_commands.hpp"
#include "app/config/config.hpp"
#include "app/launcher_app.hpp"
#include "app/update/installer_kind.hpp"
#include "app/update/package.hpp"
#include "app/update/relaunch.hpp"
#include "assembly/launcher_shell_options.hpp"
#include "platform/installer.hpp"
#include "platform/opener.hpp"
#include "platform/process_end.hpp"
#include "platform/system.hpp"

#ifdef _WIN32
#include "shell/webview2/webview2_shell.hpp"
using PlatformShell = kestrune::shell::WebView2Shell;
#else
#include "shell/gtk/gtk_shell.hpp"
using PlatformShell = kestrune::shell::GtkShell;
#endif

using namespace kestrune;

namespace {

// The one switch, for the update tests: "--registrar-inicio FILE ..." writes the version, the
// installer kind and every argument to FILE as JSON ({"version": ..., "instalador": ...,
// "argumentos": [...]}, with "actualizacion_intentada" before the arguments when an updater's
// installer started it) before anything else, so that a test can see which launcher an installer
// started, and with what. The launcher then starts as usual; no other argument means anything
// to it but the mark of relaunch.hpp.
void record_start() {
    const app::update::LaunchArguments launch =
        app::update::read_launch_arguments(platform::own_arguments());
    const std::vector<std::string>& arguments = launch.own;
    if (arguments.size() < 2 || arguments[0] != "--registrar-inicio") return;
    const std::string& file = arguments[1];
    std::ofstream out(std::filesystem::path(std::u8string(file.begin(), file.end())),
                      std::ios::binary | std::ios::trunc);
    const auto kind = app::update::running_installer_kind(
        platform::operating_system_name() == "windows" ? app::update::OperatingSystem::Windows
                                                       : app::update::OperatingSystem::Linux);
    nlohmann::ordered_json record{{"version", config::kVersion},
                                  {"instalador", app::update::kind_name(kind)}};
    if (launch.attempted_update) record["actualizacion_intentada"] = *launch.attempted_update;
    record["argumentos"] = arguments;
    out << record.dump() << '\n';
}

}  // namespace

int main() {
    record_start();
    platform::announce_running_launcher();
    // What updates that have finished left in the temporary folder.
    if (auto temporary = platform::temporary_folder()) {
        app::update::remove_finished_update_folders(*temporary, config::kProductName);
    }
    static app::CommandTable commands;
    app::add_launcher_commands(commands, {platform::open_address_with_desktop});

    // A failure to start is told on standard error and, since no launcher window shows it, in
    // a message window of the system's own.
    const auto tell_player = [](const std::string& failure) {
        PlatformShell::tell_startup_failure(failure, platform::open_address_with_desktop);
    };
    auto shell = PlatformShell::create(assembly::make_launcher_shell_options(commands));
    if (!shell) {
        std::fprintf(stderr, "%s: %s\n", app::kStartupFailure.data(), shell.error().c_str());
        std::fflush(stderr);
        tell_player(shell.error());
        return EXIT_FAILURE;
    }
    // Told once the loop has ended: a message box's own loop would end with the shell's.
    std::string launcher_failure;
    const int status = (*shell)->run([&](PlatformShell& s) {
        return app::start_launcher(s,
                                   [&](const std::string& failure) { launcher_failure = failure; });
    });
    if (!launcher_failure.empty()) tell_player(launcher_failure);
    // Task threads may still be waiting on the network: end the process without tearing down
    // what they use.
    platform::end_process(status);
}
