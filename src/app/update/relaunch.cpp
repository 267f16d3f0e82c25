/*
 * Puts a version mark in front of a launcher's arguments, strips it off again at the next start,
 * and compares it with the running version to tell whether that install took.
 */
#include "app/update/relaunch.hpp"

#include <algorithm>

#include "app/update/versions.hpp"

namespace kestrune::app::update {

LaunchArguments read_launch_arguments(std::vector<std::string> arguments) {
    LaunchArguments launch;
    // Only marks ahead of the first other argument are taken off; a later one stays in `own`. With
    // marks for 1.2.0 and then 1.3.0, 1.3.0 is kept.
    const auto first_own = std::find_if(arguments.begin(), arguments.end(), [](const auto& a) {
        return !a.starts_with(kAttemptedUpdateMark);
    });
    if (first_own != arguments.begin()) {
        launch.attempted_update = std::prev(first_own)->substr(kAttemptedUpdateMark.size());
    }
    launch.own.assign(std::make_move_iterator(first_own), std::make_move_iterator(arguments.end()));
    return launch;
}

std::vector<std::string> relaunch_arguments(std::string_view version,
                                            const std::vector<std::string>& own) {
    std::vector<std::string> arguments;
    arguments.reserve(own.size() + 1);
    arguments.push_back(std::string(kAttemptedUpdateMark) + std::string(version));
    arguments.insert(arguments.end(), own.begin(), own.end());
    return arguments;
}

bool after_failed_update(const std::optional<std::string>& attempted_update,
                         std::string_view current_version) {
    if (!attempted_update) return false;
    const auto attempted = parse_version(without_v_prefix(*attempted_update));
    const auto current = parse_version(current_version);
    // A mark that is not a version was not written by an updater: it proves nothing.
    if (!attempted || !current) return false;
    // Strictly newer: a mark equal to the running version means the install took.
    return *attempted > *current;
}

}  // namespace kestrune::app::update
