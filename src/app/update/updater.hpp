// The updater: asks the update endpoints for a newer launcher, downloads its package, checks
// the package's signature and starts it as an installer. Everything it talks to and everything
// it starts comes from its settings, so that tests can point it at a loopback server, a key of
// their own and a recording starter.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/update/installer_command.hpp"
#include "app/update/manifest.hpp"
#include "app/update/package.hpp"
#include "app/update/signature.hpp"
#include "platform/machine_identity.hpp"

namespace kestrune::app::update {

// The updater's own product token, sent as the User-Agent of its requests.
inline constexpr std::string_view kUpdaterUserAgent = "kestrune-updater/1.0.0";
// Refused as a package: the ceiling of what an archive may expand to, far beyond any launcher
// installer (3-4 MB), and the whole package lives in memory until it is written out.
inline constexpr std::uint64_t kMaxPackageBytes = kMaxExtractedBytes;
// Refused as a manifest: a manifest is a few kilobytes.
inline constexpr std::size_t kMaxManifestBytes = std::size_t{1} << 20;

struct UpdaterSettings {
    // Manifest addresses, tried in order; they may hold {{current_version}}, {{target}},
    // {{arch}} and {{bundle_type}}.
    std::vector<std::string> endpoints;
    // Base64 of a minisign public key file.
    std::string public_key;
    InstallMode install_mode = InstallMode::Passive;
    std::vector<std::string> installer_arguments;
    SignedVersion signed_version = SignedVersion::Optional;

    std::string product_name;
    std::string current_version;
    Target target;
    // Certificates (PEM) trusted besides the system's store.
    std::string extra_ca_pem;
    // The whole manifest exchange; the package download has no such limit.
    std::chrono::milliseconds manifest_time_limit{std::chrono::seconds(60)};
    // The largest package accepted (the disk's free space may lower it).
    std::uint64_t max_package_bytes = kMaxPackageBytes;
    // A package download that receives (about) nothing for this long fails.
    std::optional<std::chrono::seconds> download_stall_limit{std::chrono::seconds(60)};
    // Where the installer is written; none: the user's temporary folder.
    std::optional<std::filesystem::path> temporary_folder;
    // The launcher's own arguments (without the mark of relaunch.hpp), handed to the launcher
    // the installer starts, after the mark naming the version it installs.
    std::vector<std::string> own_arguments;
    // %SYSTEMROOT%, which holds msiexec; none: msiexec is looked up by name.
    std::optional<std::string> system_root;
    // A staged rollout places this computer by a hash of its identifier, at the clock's time.
    // An empty source, or an identifier that cannot be read: the last place.
    MachineIdentifierSource machine_identifier = platform::machine_identifier;
    std::function<std::chrono::system_clock::time_point()> clock = [] {
        return std::chrono::system_clock::now();
    };
};

// A newer launcher, as the manifest offers it for this computer.
struct Update {
    std::string version;  // normalised: no leading "v"
    std::string current_version;
    std::optional<std::string> date;
    std::optional<std::string> notes;
    std::string download_url;
    std::string signature;
    nlohmann::json raw_manifest;
};

// A package as it was downloaded: its bytes and, when its signature signs a hash of them, that
// hash, taken piece by piece as the bytes arrived.
struct DownloadedPackage {
    std::string bytes;
    std::optional<PackageDigest> digest;
};

// Called for each piece of the package as it arrives, before it is kept: its length and the
// announced total (none without a usable Content-Length).
using ChunkCallback = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;
using EndCallback = std::function<void()>;
// Starts an installer; returns once it runs.
using InstallerStarter = std::function<std::expected<void, std::string>(const InstallerCommand&)>;
// Ends the process with a status; the real one never returns.
using ProcessExit = std::function<void(int status)>;

// The Content-Length rule: visible ASCII, an optional "+", decimal digits, no overflow.
std::optional<std::uint64_t> usable_content_length(std::string_view value);

// An endpoint with its placeholders filled in (their percent-encoded forms first).
std::string fill_endpoint(std::string_view endpoint, std::string_view current_version,
                          const Target& target);

class Updater {
  public:
    // Error: "Updater does not have any endpoints set."
    static std::expected<Updater, std::string> create(UpdaterSettings settings);

    const UpdaterSettings& settings() const { return settings_; }

    // None when no newer launcher is published (the manifest's version is not above ours, or an
    // endpoint answered 204), or when its rollout has not reached this copy yet or is paused
    // (and this copy is not older than the manifest's minimum version). Error: "Could not fetch a
    // valid release JSON from the remote", the last manifest or transport error, or the package
    // choice's error.
    std::expected<std::optional<Update>, std::string> check() const;

    // The whole package in memory, at most max_package_bytes and no more than the temporary
    // folder's disk has free (a larger announced size is refused before any byte is read).
    // `on_end` runs when the body has ended. Error: "Download request failed with status: <code>
    // <reason>", the size refused, or the HTTP client's description. Redirects stay on https.
    std::expected<DownloadedPackage, std::string> download(const Update& update,
                                                           const ChunkCallback& on_chunk,
                                                           const EndCallback& on_end) const;

    std::expected<void, std::string> verify(const Update& update,
                                            const DownloadedPackage& package) const;

    // Writes the package to a new private temporary folder (a ZIP is extracted there) and
    // returns that folder and the command that installs it.
    struct PreparedInstaller {
        std::filesystem::path folder;
        InstallerCommand command;
    };
    std::expected<PreparedInstaller, std::string> prepare_installer(const Update& update,
                                                                    std::string_view package) const;

    // prepare_installer, `start`, then `exit(0)`. Returns only on failure (the folder is then
    // removed again), or when an injected `exit` returns.
    std::expected<void, std::string> install(const Update& update, std::string_view package,
                                             const InstallerStarter& start,
                                             const ProcessExit& exit) const;

  private:
    explicit Updater(UpdaterSettings settings) : settings_(std::move(settings)) {}
    UpdaterSettings settings_;
};

}  // namespace kestrune::app::update
