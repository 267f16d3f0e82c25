// Which system this build runs on, in the updater's words ("windows", "linux"; "x86_64",
// "aarch64"), and the running launcher's mark for its installer.
#pragma once

#include <string_view>

namespace kestrune::platform {

// "windows" or "linux".
std::string_view operating_system_name();

// The processor architecture the program was built for; "unknown" for any other.
constexpr std::string_view architecture_name() {
#if defined(__x86_64__) || defined(_M_X64)
    return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    return "aarch64";
#else
    return "unknown";
#endif
}

// Lets the system know, for as long as the process lives, that a launcher is running: on
// Windows a named mutex ("Local\\KestruneLauncher") that the installer waits on before it
// replaces the program's files. It guards nothing: every start runs a launcher of its own.
void announce_running_launcher();

// Whether a launcher other than this process runs, whose end an installer would wait for: on
// Windows, whether anyone but this process holds the mutex above. False where installers wait
// for nothing, and when the system cannot tell.
bool other_launcher_running();

}  // namespace kestrune::platform
