#include "app/update/actualizar.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/config/config.hpp"
#include "app/config/trust.hpp"
#include "app/update/relaunch.hpp"
#include "platform/installer.hpp"
#include "platform/process_end.hpp"
#include "platform/system.hpp"
#include "text/utf8.hpp"

namespace kestrune::app {
namespace {

update::InstallMode install_mode(std::string_view name) {
    if (name == "quiet") return update::InstallMode::Quiet;
    if (name == "basicUi") return update::InstallMode::BasicUi;
    return update::InstallMode::Passive;
}

std::optional<std::string> system_root() {
    const char* value = std::getenv("SYSTEMROOT");
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

std::expected<void, std::string> start_installer(const update::InstallerCommand& command) {
    return platform::start_installer(command.program, command.arguments, command.parameters);
}

// The dev build's stand-in for starting: the line a person or a test can check. The pause lets
// the page show its "instalando" state before the window goes.
std::expected<void, std::string> print_installer(const update::InstallerCommand& command) {
    std::printf("%s %s\n", command.program.c_str(), command.parameters.c_str());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return {};
}

// Errors come from servers, archives and the system, and some quote what they were sent (a
// name, an address): the page gets at most this many code points of one.
constexpr std::size_t kMaxErrorCodePoints = 300;

std::unexpected<std::string> readable_failure(std::string text) {
    return std::unexpected(text::cut_to_code_points(std::move(text), kMaxErrorCodePoints));
}

[[noreturn]] void end_process(int status) {
    // Task threads may still be using the network: no destructors, no atexit handlers.
    platform::end_process(status);
}

}  // namespace

update::Target running_target() {
    const std::string os_name(platform::operating_system_name());
    const auto os =
        os_name == "windows" ? update::OperatingSystem::Windows : update::OperatingSystem::Linux;
    return update::Target{os_name, std::string(platform::architecture_name()),
                          update::running_installer_kind(os)};
}

std::optional<std::uint64_t> DownloadProgress::add(std::size_t length,
                                                   std::optional<std::uint64_t> total) {
    received_ += length;
    if (received_ - reported_ >= kProgressStep || (total && received_ == *total)) {
        reported_ = received_;
        return received_;
    }
    return std::nullopt;
}

Json downloading_message(const std::string& version, std::uint64_t received,
                         std::optional<std::uint64_t> total) {
    Json message = Json::object();
    message["fase"] = "bajando";
    message["version"] = version;
    message["bajado"] = received;
    message["total"] = total ? Json(*total) : Json(nullptr);
    return message;
}

Json installing_message(const std::string& version) {
    Json message = Json::object();
    message["fase"] = "instalando";
    message["version"] = version;
    return message;
}

std::string other_launcher_open(std::string_view version) {
    return "otro Kestrune sigue abierto: la " + std::string(version) +
           " se instala cuando abras Kestrune con los demás cerrados";
}

std::string update_did_not_take(std::string_view version) {
    return "la " + std::string(version) +
           " no se pudo instalar: se vuelve a probar la próxima vez que abras Kestrune";
}

UpdateEnvironment built_in_update_environment() {
    update::LaunchArguments launch = update::read_launch_arguments(platform::own_arguments());
    update::UpdaterSettings settings;
    settings.endpoints = {config::update_endpoint()};
    settings.public_key = std::string(config::kUpdatePublicKey);
    settings.install_mode = install_mode(config::kUpdateInstallMode);
    settings.product_name = std::string(config::kProductName);
    settings.current_version = std::string(config::kVersion);
    settings.target = running_target();
    settings.extra_ca_pem = std::string(config::kExtraCaPem);
    settings.manifest_time_limit = std::chrono::seconds(60);
    settings.own_arguments = std::move(launch.own);
    settings.system_root = system_root();
    return UpdateEnvironment{
        .settings = std::move(settings),
        .start_installer =
            config::kPrintInstallerInsteadOfStarting ? print_installer : start_installer,
        .exit_process = end_process,
        .other_launcher_running = platform::other_launcher_running,
        .attempted_update = std::move(launch.attempted_update),
    };
}

CommandResult actualizar(CommandContext& context) {
    return actualizar_with(context, built_in_update_environment());
}

CommandResult actualizar_with(CommandContext& context, const UpdateEnvironment& environment) {
    auto channel = context.args.channel("progreso");
    if (!channel) return readable_failure(std::move(channel.error()));

    // The package manager owns the files of a copy it installed, and brings its updates: such a
    // copy asks the portal nothing and downloads no installer.
    if (update::package_manager(environment.settings.target.kind)) return Json(nullptr);

    // Started again by an installer that did not install: trying the same now would only fail
    // the same way and start this launcher again, round after round.
    if (update::after_failed_update(environment.attempted_update,
                                    environment.settings.current_version)) {
        return readable_failure(update_did_not_take(*environment.attempted_update));
    }

    auto updater = update::Updater::create(environment.settings);
    if (!updater) return readable_failure(std::move(updater.error()));
    auto found = updater->check();
    if (!found) return readable_failure(std::move(found.error()));
    if (!*found) return Json(nullptr);
    const update::Update& release = **found;
    // An installer waits for every launcher to end, and gives up after a while (starting this
    // one again): with another open it would only take this one away. Asked again before the
    // start, since the download takes a while.
    if (environment.other_launcher_running()) {
        return readable_failure(other_launcher_open(release.version));
    }

    // Both callbacks run inside this task, on the download's thread: no locking needed.
    DownloadProgress progress;
    auto package = updater->download(
        release,
        [&](std::size_t length, std::optional<std::uint64_t> total) {
            if (auto report = progress.add(length, total)) {
                context.shell.send(*channel, downloading_message(release.version, *report, total));
            }
        },
        [&] { context.shell.send(*channel, installing_message(release.version)); });
    if (!package) return readable_failure(std::move(package.error()));

    if (auto verified = updater->verify(release, *package); !verified) {
        return readable_failure(std::move(verified.error()));
    }
    if (environment.other_launcher_running()) {
        return readable_failure(other_launcher_open(release.version));
    }
    if (auto installed = updater->install(release, package->bytes, environment.start_installer,
                                          environment.exit_process);
        !installed) {
        return readable_failure(std::move(installed.error()));
    }
    // Only an injected exit returns; the real one has ended the process.
    return std::unexpected(std::string("the installer was started but the launcher did not end"));
}

}  // namespace kestrune::app
