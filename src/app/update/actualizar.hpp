// The `actualizar` command: checks for a newer launcher, downloads it while reporting progress
// on the page's channel `progreso`, verifies it and starts its installer, which ends the
// launcher.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/command_table.hpp"
#include "app/update/updater.hpp"

namespace kestrune::app {

// Bytes between two "bajando" messages.
inline constexpr std::uint64_t kProgressStep = 256 * 1024;

// The download counters of one `actualizar` and its reporting rule: a message whenever the
// bytes received have grown by the step since the last message, or reach the announced total
// exactly.
class DownloadProgress {
  public:
    // Counts a piece; returns the bytes to report, if a message is due.
    std::optional<std::uint64_t> add(std::size_t length, std::optional<std::uint64_t> total);

  private:
    std::uint64_t received_ = 0;
    std::uint64_t reported_ = 0;
};

// {"fase":"bajando","version":..,"bajado":..,"total":..|null} and {"fase":"instalando",
// "version":..}, members in that order.
Json downloading_message(const std::string& version, std::uint64_t received,
                         std::optional<std::uint64_t> total);
Json installing_message(const std::string& version);

// What `actualizar` works with; tests pass their own endpoint, key, starter and exit.
struct UpdateEnvironment {
    update::UpdaterSettings settings;
    update::InstallerStarter start_installer;
    update::ProcessExit exit_process;
    // Whether another launcher runs: an installer would wait for it to end, and give up.
    std::function<bool()> other_launcher_running = [] { return false; };
    // The version whose installer started this launcher (relaunch.hpp), if one did.
    std::optional<std::string> attempted_update;
};

// The command's errors of its own, which the page receives.
std::string other_launcher_open(std::string_view version);
std::string update_did_not_take(std::string_view version);

// The platform this program runs on and the kind of package it came in (its marker).
update::Target running_target();

// The compiled-in settings (install mode "quiet", 60 s for the manifest), the platform's
// starter (or, in the dev build, one that prints the command) and the real process exit.
UpdateEnvironment built_in_update_environment();

// The command with the built-in environment, and with a given one.
CommandResult actualizar(CommandContext& context);
CommandResult actualizar_with(CommandContext& context, const UpdateEnvironment& environment);

}  // namespace kestrune::app
