#include "platform/system.hpp"

namespace kestrune::platform {

std::string_view operating_system_name() {
    return "linux";
}

void announce_running_launcher() {
    // Package managers replace files under a running program without harm.
}

bool other_launcher_running() {
    // Nothing that installs a launcher here waits for the running ones.
    return false;
}

}  // namespace kestrune::platform
