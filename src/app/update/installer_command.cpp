/*
 * Builds the commands that start an NSIS or MSI installer from the install mode, the launcher's
 * own arguments and extra installer arguments. Each result pairs an argument list with the same
 * command flattened into one parameter string, because the two installers read quotes differently.
 * For NSIS every argument goes through one quoting rule; for MSI the launcher's arguments are
 * quoted, joined, then escaped again as a single property value. The length check takes a finished
 * NSIS command. Nothing is started here and no state is kept.
 */
#include "app/update/installer_command.hpp"

namespace kestrune::app::update {
namespace {

// Adds no quotes, so parts must arrive ready. An empty part at the front would leave no trace,
// which is why quoting turns an empty argument into a pair of quotes first.
std::string join(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts) {
        if (!text.empty()) text += ' ';
        text += part;
    }
    return text;
}

std::vector<std::string> quoted(const std::vector<std::string>& arguments) {
    std::vector<std::string> out;
    out.reserve(arguments.size());
    for (const std::string& argument : arguments)
        out.push_back(quote_windows_argument(argument));
    return out;
}

}  // namespace

std::string quote_windows_argument(std::string_view argument) {
    // Backslashes alone need no quoting: C:\x passes unchanged.
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
        return std::string(argument);
    }
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : argument) {
        // A run of backslashes is held until the next character shows how to write it: in a\"b the
        // one before the quote becomes 1 * 2 + 1 = 3, giving "a\\\"b".
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are literal except right before a double quote.
        out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');  // the closing quote follows
    out += '"';
    return out;
}

// Adds only the inner doubling; the caller supplies the surrounding quotes.
std::string escape_msi_property(std::string_view value) {
    std::string out;
    for (char c : value) {
        out += c;
        if (c == '"') out += '"';
    }
    return out;
}

InstallerCommand nsis_command(const std::string& installer, InstallMode mode,
                              const std::vector<std::string>& own_arguments,
                              const std::vector<std::string>& installer_arguments) {
    std::vector<std::string> arguments;
    // The basic UI gets neither switch: without further arguments its line is /UPDATE /ARGS,
    // against /S /UPDATE /R /ARGS for quiet.
    if (mode == InstallMode::Quiet) arguments.emplace_back("/S");
    if (mode == InstallMode::Passive) arguments.emplace_back("/P");
    arguments.emplace_back("/UPDATE");
    // Restart the launcher when done; the basic UI leaves that to the user.
    if (mode != InstallMode::BasicUi) arguments.emplace_back("/R");
    arguments.emplace_back("/ARGS");
    arguments.insert(arguments.end(), own_arguments.begin(), own_arguments.end());
    arguments.insert(arguments.end(), installer_arguments.begin(), installer_arguments.end());
    // Must come before the return, which moves the list away.
    std::string parameters = join(quoted(arguments));
    return InstallerCommand{installer, std::move(arguments), std::move(parameters)};
}

namespace {

// UTF-16 units of well-formed UTF-8 `text`: one per code point, two past U+FFFF (four-byte
// sequences); continuation bytes count nothing.
std::size_t utf16_units(std::string_view text) {
    std::size_t units = 0;
    for (char c : text) {
        // Plain char may be signed, and a negative value would never reach 0xF0.
        const auto byte = static_cast<unsigned char>(c);
        if ((byte & 0xC0) != 0x80) units += byte >= 0xF0 ? 2 : 1;
    }
    return units;
}

}  // namespace

std::optional<std::string> nsis_command_line_overflow(const InstallerCommand& command) {
    // The system puts the program's path in quotes, needed or not.
    const std::size_t units =
        1 + utf16_units(command.program) + 1 + 1 + utf16_units(command.parameters);
    // A line of exactly the limit passes. C:\a.exe with /S counts 1 + 8 + 1 + 1 + 2 = 13, the last
    // single 1 being the space.
    if (units <= kNsisMaxCommandLineUnits) return std::nullopt;
    return "the launcher's arguments are too long for the installer, which would cut them: its "
           "command line would take " +
           std::to_string(units) + " characters, and it reads at most " +
           std::to_string(kNsisMaxCommandLineUnits);
}

InstallerCommand msi_command(const std::string& package, InstallMode mode,
                             const std::vector<std::string>& own_arguments,
                             const std::vector<std::string>& installer_arguments,
                             const std::optional<std::string>& system_root) {
    const char* const mode_argument = mode == InstallMode::Quiet     ? "/quiet"
                                      : mode == InstallMode::Passive ? "/passive"
                                                                     : "/qb+";
    const std::string launch_arguments = join(quoted(own_arguments));

    std::vector<std::string> arguments{"/i", package, mode_argument, "/promptrestart"};
    arguments.insert(arguments.end(), installer_arguments.begin(), installer_arguments.end());
    arguments.emplace_back("AUTOLAUNCHAPP=True");
    arguments.push_back("LAUNCHAPPARGS=" + launch_arguments);

    // msiexec reads its own command line: the package path always in quotes, a property value
    // in quotes with inner quotes doubled.
    std::vector<std::string> parameters{"/i", "\"" + package + "\"", mode_argument,
                                        "/promptrestart"};
    parameters.insert(parameters.end(), installer_arguments.begin(), installer_arguments.end());
    parameters.emplace_back("AUTOLAUNCHAPP=True");
    // The argument a b is first quoted as "a b", then ends up here as LAUNCHAPPARGS="""a b""".
    parameters.push_back("LAUNCHAPPARGS=\"" + escape_msi_property(launch_arguments) + "\"");

    std::string program =
        system_root ? *system_root + "\\System32\\msiexec.exe" : std::string("msiexec.exe");
    // Joined without quoted(): these parts carry their own quotes, which a second pass would
    // escape.
    return InstallerCommand{std::move(program), std::move(arguments), join(parameters)};
}

}  // namespace kestrune::app::update
