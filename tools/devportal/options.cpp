/*
 * Turns the program's arguments into an Options value, or into a one-line error at the first
 * argument it cannot accept. parse_options starts from the defaults, cuts each argument into flag
 * and value, checks the flag against kValuedFlags and converts the value in that flag's branch.
 * The check that involves two options waits until the loop is over. The kScenarios table is read
 * in both directions: name to Scenario while parsing, Scenario to name for printing.
 */
#include "options.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

namespace kestrune::devportal {

namespace {

// Keep the count equal to the number of rows: a larger count would add an empty name paired with
// Scenario::normal, and "--scenario=" would then match it.
constexpr std::array<std::pair<std::string_view, Scenario>, 8> kScenarios{{
    {"normal", Scenario::normal},
    {"slow", Scenario::slow},
    {"503", Scenario::status503},
    {"599", Scenario::status599},
    {"redirect", Scenario::redirect},
    {"hang", Scenario::hang},
    {"malformed", Scenario::malformed},
    {"update", Scenario::update},
}};

// A new flag needs an entry here and a branch in parse_options. Without the entry it is refused as
// unknown; without the branch its value is consumed and ignored.
constexpr std::array<std::string_view, 9> kValuedFlags{
    "--game-port", "--portal-port", "--cert",       "--key",         "--scenario",
    "--manifest",  "--downloads",   "--ready-file", "--game-data-mb"};

// The whole text must be a number from 0 to 65535. "80a" fails because parsing stops before the
// "a", "70000" fails the range check, and empty text fails in from_chars. 0 passes, since it asks
// for a free port.
std::expected<int, std::string> parse_port(std::string_view flag, std::string_view text) {
    int port = -1;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (error != std::errc{} || end != text.data() + text.size() || port < 0 || port > 65535) {
        return std::unexpected(std::string(flag) + ": not a port number: " + std::string(text));
    }
    return port;
}

}  // namespace

// The default ports, the default size and the scenario names are typed out here, so a change in
// Options or kScenarios has to be repeated in this text.
const char* const kUsage =
    "usage: kestrune_devportal [options]\n"
    "  Serves the game site on https://127.0.0.1:PORT and the portal on https://localhost:PORT\n"
    "  (loopback only) and logs one line per request to stdout.\n"
    "  --game-port N      game site port (default 47801; 0 picks a free one)\n"
    "  --portal-port N    portal port (default 47802; 0 picks a free one)\n"
    "  --cert PATH        server certificate (default: the build folder's devcerts/server.pem)\n"
    "  --key PATH         its private key (default: devcerts/server.key)\n"
    "  --scenario NAME    how the API answers: normal, slow, 503, 599, redirect, hang, malformed;\n"
    "                     update: normal, and a newer launcher is published\n"
    "  --manifest FILE    serve FILE as /descargas/windows/latest.json (default: 204 No Content)\n"
    "  --downloads DIR    serve DIR's files as /descargas/windows/<name> (installers to update "
    "to)\n"
    "  --ready-file PATH  once both listeners are up, write their origins there\n"
    "  --game-data-mb N   size of the game's data that the preload page downloads (default 8)\n"
    "  --help             this text\n"
    "  While it runs, for tests that must act in the middle of a download:\n"
    "    POST /control/retener-trozos  on the game site: requests for game-data chunks wait,\n"
    "                                  each logged when it arrives with the status \"-\"\n"
    "    POST /control/soltar-trozos   lets them go on (the default); both answer 204\n";

std::optional<Scenario> scenario_named(std::string_view name) {
    for (const auto& [known, scenario] : kScenarios) {
        if (known == name) return scenario;
    }
    return std::nullopt;
}

// The view points into the string literals of kScenarios, so it stays valid for the life of the
// program.
std::string_view name_of(Scenario scenario) {
    for (const auto& [name, known] : kScenarios) {
        if (known == scenario) return name;
    }
    return "?";
}

// A repeated flag keeps its last value. --help does not end the loop, so a bad argument after it
// still gives an error.
std::expected<Options, std::string> parse_options(std::span<char* const> arguments) {
    Options options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string_view flag = arguments[i];
        if (flag == "--help" || flag == "-h") {
            options.help = true;
            continue;
        }
        // Both "--flag value" and "--flag=value".
        std::string_view value;
        bool inline_value = false;
        // Splits at the first "=", so "--cert=a=b" gives the value "a=b". The value has to be
        // taken before flag is shortened.
        if (auto equals = flag.find('='); flag.starts_with("--") && equals != flag.npos) {
            value = flag.substr(equals + 1);
            flag = flag.substr(0, equals);
            inline_value = true;
        }
        if (std::ranges::find(kValuedFlags, flag) == kValuedFlags.end()) {
            return std::unexpected("unknown option " + std::string(flag) + " (see --help)");
        }
        // Tests inline_value, not an empty value: "--manifest=" has an empty value and must not
        // swallow the next argument.
        if (!inline_value) {
            if (i + 1 == arguments.size()) {
                return std::unexpected(std::string(flag) + ": missing value (see --help)");
            }
            value = arguments[++i];
        }

        if (flag == "--game-port" || flag == "--portal-port") {
            auto port = parse_port(flag, value);
            if (!port) return std::unexpected(port.error());
            (flag == "--game-port" ? options.game_port : options.portal_port) = *port;
        } else if (flag == "--cert") {
            options.certificate = value;
        } else if (flag == "--key") {
            options.key = value;
        } else if (flag == "--scenario") {
            auto scenario = scenario_named(value);
            if (!scenario) return std::unexpected("--scenario: unknown: " + std::string(value));
            options.scenario = *scenario;
        } else if (flag == "--manifest") {
            options.manifest = value;
        } else if (flag == "--downloads") {
            options.downloads = value;
        } else if (flag == "--ready-file") {
            options.ready_file = value;
        } else if (flag == "--game-data-mb") {
            int megabytes = -1;
            auto [end, error] =
                std::from_chars(value.data(), value.data() + value.size(), megabytes);
            if (error != std::errc{} || end != value.data() + value.size() || megabytes < 0 ||
                megabytes > kMaxGameDataMegabytes) {
                return std::unexpected("--game-data-mb: not a size from 0 to " +
                                       std::to_string(kMaxGameDataMegabytes) + ": " +
                                       std::string(value));
            }
            options.game_data_mb = megabytes;
        }
    }
    // Done after the loop because either port may still be a default: "--game-port 47802" alone
    // clashes with the portal's. Two zeros are allowed, as each server then gets its own free
    // port.
    if (options.game_port != 0 && options.game_port == options.portal_port) {
        return std::unexpected("the game site and the portal need different ports");
    }
    return options;
}

}  // namespace kestrune::devportal
