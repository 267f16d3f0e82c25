// The launcher's update, run as the launcher runs it, for the installer round trip under Wine
// (tests/windows/update-roundtrip): `actualizar` on a fake shell with the built-in environment
// (the real HTTP client, minisign verification, ShellExecuteW start and process exit), pointed
// at a loopback portal, a development key and its certificate.
//   kestrune_update_roundtrip MANIFEST_URL PUBLIC_KEY_BASE64_FILE CA_PEM_FILE [-- ARGS...]
// ARGS are the launcher's arguments as it was started with them (a relaunch mark first, when an
// installer started it), handed on to the installer. It holds the running launcher's mutex, as
// the launcher does. Ends with status 0 when the
// installer was started (as the launcher does), 3 when there is no update, 1 on a failure, whose
// text goes to standard error; progress messages go to standard output.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/commands/arguments.hpp"
#include "app/commands/command_table.hpp"
#include "app/update/actualizar.hpp"
#include "app/update/relaunch.hpp"
#include "platform/installer.hpp"
#include "platform/system.hpp"
#include "support/fake_shell.hpp"

using namespace kestrune;

namespace {

std::string read_text(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace

int main() {
    const std::vector<std::string> arguments = platform::own_arguments();
    if (arguments.size() < 3) {
        std::fputs("usage: kestrune_update_roundtrip MANIFEST_URL KEY_FILE CA_FILE [-- ARGS...]\n",
                   stderr);
        return 2;
    }
    app::UpdateEnvironment environment = app::built_in_update_environment();
    environment.settings.endpoints = {arguments[0]};
    environment.settings.public_key = read_text(arguments[1]);
    while (!environment.settings.public_key.empty() &&
           (environment.settings.public_key.back() == '\n' ||
            environment.settings.public_key.back() == '\r')) {
        environment.settings.public_key.pop_back();
    }
    environment.settings.extra_ca_pem = read_text(arguments[2]);
    std::vector<std::string> launcher_arguments;
    if (arguments.size() > 4 && arguments[3] == "--") {
        launcher_arguments.assign(arguments.begin() + 4, arguments.end());
    }
    app::update::LaunchArguments launch =
        app::update::read_launch_arguments(std::move(launcher_arguments));
    environment.settings.own_arguments = std::move(launch.own);
    environment.attempted_update = std::move(launch.attempted_update);
    platform::announce_running_launcher();

    testing::FakeShell shell;
    const shell::Payload payload = shell::Json{{"progreso", {{"__channel__", std::uint64_t{1}}}}};
    const app::Arguments args("actualizar", payload, 1);
    const std::string label = "launcher";
    app::CommandContext context{shell, label, args};
    const app::CommandResult result = app::actualizar_with(context, environment);
    for (const auto& message : shell.channel_messages())
        std::printf("%s\n", message.message.dump().c_str());
    if (result) {
        std::printf("no update: %s\n", result->dump().c_str());
        return 3;
    }
    std::fprintf(stderr, "%s\n", result.error().c_str());
    return 1;
}
