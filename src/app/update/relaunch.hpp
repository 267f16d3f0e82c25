// What an installer started by the updater hands back to the launcher it starts when it ends:
// the launcher's own arguments, led by a mark naming the version being installed. A launcher
// that finds the mark but is older than that version was started again by an installer that
// failed (or was refused), and does not start the same update again in that run: otherwise a
// failure that lasts (another launcher open, files held) would download and start the installer
// over and over.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::app::update {

// "--actualizacion-intentada=<version>".
inline constexpr std::string_view kAttemptedUpdateMark = "--actualizacion-intentada=";

struct LaunchArguments {
    // The launcher's own arguments, without the mark: what it passes on.
    std::vector<std::string> own;
    // The version the installer that started this launcher was installing.
    std::optional<std::string> attempted_update;
};

// Splits the marks off the front of `arguments` (the last one given counts: an older launcher
// passed its own on unchanged).
LaunchArguments read_launch_arguments(std::vector<std::string> arguments);

// The arguments an installer of `version` hands to the launcher it starts.
std::vector<std::string> relaunch_arguments(std::string_view version,
                                            const std::vector<std::string>& own);

// Whether this launcher, of `current_version`, was started again by an installer of a newer
// version: that install did not take.
bool after_failed_update(const std::optional<std::string>& attempted_update,
                         std::string_view current_version);

}  // namespace kestrune::app::update
