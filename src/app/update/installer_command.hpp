// The command lines that start a downloaded installer: NSIS installers and MSI packages, with
// Windows quoting for the launcher's own arguments, which the installer hands back to the new
// launcher when it starts it again.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::app::update {

enum class InstallMode { Quiet, Passive, BasicUi };

struct InstallerCommand {
    std::string program;
    // Each argument as the program receives it (what a direct start passes, without a shell).
    std::vector<std::string> arguments;
    // The Windows parameter string: the arguments quoted for the installer, joined with spaces.
    std::string parameters;
    friend bool operator==(const InstallerCommand&, const InstallerCommand&) = default;
};

// One argument quoted so that Windows' command-line parsing (CommandLineToArgvW, the C
// runtime) gives it back unchanged: as it is when it has no blank or double quote; otherwise in
// double quotes, with backslashes doubled before a quote or the closing quote.
std::string quote_windows_argument(std::string_view argument);

// Text for inside a double-quoted MSI property value: each double quote doubled.
std::string escape_msi_property(std::string_view value);

// "<mode> /UPDATE /R /ARGS <own arguments> <installer arguments>"; quiet "/S", passive "/P",
// basic UI neither and no "/R".
InstallerCommand nsis_command(const std::string& installer, InstallMode mode,
                              const std::vector<std::string>& own_arguments,
                              const std::vector<std::string>& installer_arguments);

// An NSIS installer reads its whole command line (its own path in quotes, a space, the
// parameters) into one string of at most 1,024 UTF-16 units, the terminating NUL included, and
// cuts what does not fit without a word. Absent when `command` fits; otherwise the failure.
std::optional<std::string> nsis_command_line_overflow(const InstallerCommand& command);
inline constexpr std::size_t kNsisMaxCommandLineUnits = 1023;

// msiexec (under `system_root`\System32 when it is known) with "/i "<package>" <mode>
// /promptrestart <installer arguments> AUTOLAUNCHAPP=True LAUNCHAPPARGS="<own arguments>"".
InstallerCommand msi_command(const std::string& package, InstallMode mode,
                             const std::vector<std::string>& own_arguments,
                             const std::vector<std::string>& installer_arguments,
                             const std::optional<std::string>& system_root);

}  // namespace kestrune::app::update
