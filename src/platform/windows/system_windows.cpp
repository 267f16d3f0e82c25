#include <windows.h>

#include "platform/system.hpp"

namespace kestrune::platform {

std::string_view operating_system_name() {
    return "windows";
}

void announce_running_launcher() {
    // Held until the process ends; the system closes it then. Several launchers share it.
    (void)CreateMutexW(nullptr, FALSE, L"Local\\KestruneLauncher");
}

}  // namespace kestrune::platform
