#include "app/update/updater.hpp"

#include <algorithm>
#include <new>
#include <variant>

#include "app/update/hash_behind.hpp"
#include "app/update/memory_ahead.hpp"
#include "app/update/package.hpp"
#include "app/update/relaunch.hpp"
#include "json/json_shape.hpp"
#include "net/http_client.hpp"
#include "net/reason_phrase.hpp"
#include "platform/installer.hpp"
#include "platform/path_text.hpp"
#include "url/url.hpp"

namespace kestrune::app::update {
namespace {

namespace fs = std::filesystem;

std::unexpected<std::string> failure(std::string text) {
    return std::unexpected(std::move(text));
}

bool is_success(int status) {
    return status >= 200 && status <= 299;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// The version as a query or path can carry it: "+" and control characters percent-encoded.
std::string encode_version(std::string_view version) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : version) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || c == '+') {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

net::Headers request_headers(std::string_view accept) {
    return {{"Accept", std::string(accept)}, {"User-Agent", std::string(kUpdaterUserAgent)}};
}

// One endpoint's answer: a manifest, "no update" (204), or nothing usable (other statuses).
struct NoUpdate {};
struct NotUsable {};
using EndpointAnswer = std::variant<Manifest, NoUpdate, NotUsable>;

std::expected<EndpointAnswer, std::string> ask_endpoint(const UpdaterSettings& settings,
                                                        const std::string& endpoint) {
    const std::string filled = fill_endpoint(endpoint, settings.current_version, settings.target);
    const auto parsed = url::Url::parse(filled);
    if (!parsed) {
        return failure("the update endpoint " + filled + " is not a valid URL: " + parsed.error());
    }
    // What our parser made of it, so that libcurl's reading of the text cannot differ.
    const std::string address = parsed->href();
    auto client = net::HttpClient::create(net::ClientOptions{
        .headers = request_headers("application/json"),
        .time_limit = settings.manifest_time_limit,
        .stall_limit = std::nullopt,
        .extra_ca_pem = settings.extra_ca_pem,
        .redirects = net::RedirectSchemes::HttpsOnly,
    });
    if (!client) return failure(std::move(client.error().description));

    std::string body;
    bool too_large = false;
    // Only a success other than 204 has a body worth reading.
    const auto on_head = [](const net::ResponseHead& head) {
        return is_success(head.status) && head.status != 204 ? net::Flow::Continue
                                                             : net::Flow::Stop;
    };
    const auto on_chunk = [&](std::string_view chunk) {
        if (body.size() + chunk.size() > kMaxManifestBytes) {
            too_large = true;
            return net::Flow::Stop;
        }
        body += chunk;
        return net::Flow::Continue;
    };
    auto outcome = client->get(address, net::BodyHandlers{on_head, on_chunk});
    if (!outcome) return failure(std::move(outcome.error().description));
    const int status = outcome->head.status;
    if (status == 204) return NoUpdate{};
    if (!is_success(status)) return NotUsable{};
    if (too_large) return failure("the updater response is larger than 1 MiB");

    // Checked before anything is built: a manifest nested deep enough would overflow the stack
    // when the document is copied into the update record.
    if (auto shape = json::check_shape(body, json::kServerDocumentLimits); !shape) {
        return failure(
            json::describe(shape.error(), "the updater response", json::kServerDocumentLimits));
    }
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& error) {
        return failure("the updater response is not valid JSON: " +
                       json::without_exception_tag(error.what()));
    }
    auto manifest = read_manifest(document);
    if (!manifest) return failure(std::move(manifest.error()));
    return EndpointAnswer(std::move(*manifest));
}

// The folder the installer goes to: the configured one, or the user's temporary folder.
std::expected<fs::path, std::string> installer_parent(const UpdaterSettings& settings) {
    if (settings.temporary_folder) return *settings.temporary_folder;
    auto temporary = platform::temporary_folder();
    if (!temporary) return failure("Failed to determine updater package extract path.");
    return std::move(*temporary);
}

// The most the package may hold, and the text that refuses more: the configured ceiling, or less
// when the disk that the installer is written to has less free.
struct SizeLimit {
    std::uint64_t bytes = 0;
    std::string refusal;
};

std::string size_text(std::uint64_t bytes) {
    constexpr std::uint64_t kMebibyte = std::uint64_t{1} << 20;
    if (bytes != 0 && bytes % kMebibyte == 0) return std::to_string(bytes / kMebibyte) + " MiB";
    return std::to_string(bytes) + " bytes";
}

SizeLimit size_limit(const UpdaterSettings& settings) {
    SizeLimit limit{settings.max_package_bytes,
                    "the update package is larger than " + size_text(settings.max_package_bytes)};
    const auto parent = installer_parent(settings);
    if (!parent) return limit;
    std::error_code error;
    const fs::space_info space = fs::space(*parent, error);
    if (!error && space.available < limit.bytes) {
        limit.bytes = space.available;
        limit.refusal = "the update package is larger than the " + size_text(space.available) +
                        " free on the disk of " + platform::utf8(*parent);
    }
    return limit;
}

// Keeps the package's bytes as they arrive, in memory, and hashes them on the way when the
// signature signs a hash: on a thread of its own while the buffer cannot move, on the download's
// thread once it has moved (a body longer than its announcement).
struct PackageSink {
    PackageSink(const ChunkCallback& callback, SizeLimit size_limit, bool hashed)
        : on_chunk(callback), limit(std::move(size_limit)) {
        if (hashed) hasher.emplace();
    }

    const ChunkCallback& on_chunk;
    const SizeLimit limit;
    std::optional<PackageHasher> hasher;
    std::string package;
    std::optional<std::uint64_t> total;
    std::optional<std::string> refused;
    // Until the buffer moves, and declared last: they use the buffer and the hasher.
    std::optional<MemoryAhead> memory_ahead;
    std::optional<HashBehind> hash_behind;

    net::Flow refuse(std::string text) {
        refused = std::move(text);
        return net::Flow::Stop;
    }

    net::Flow head(const net::ResponseHead& response) {
        if (!is_success(response.status)) return net::Flow::Stop;
        if (auto value = net::find_header(response.headers, "Content-Length")) {
            total = usable_content_length(*value);
        }
        if (total && *total > limit.bytes) return refuse(limit.refusal);
        // One allocation that never moves keeps the peak at the bytes received: the announced
        // size, or the limit when none is announced (the system backs its pages only as they
        // are written). A buffer left to grow would copy itself, twice the memory at that
        // moment, and could outgrow the limit by almost as much again.
        try {
            package.reserve(total ? *total : limit.bytes);
            platform::prefer_large_pages(package.data(), package.capacity());
            memory_ahead.emplace(package.data(), package.capacity());
            if (hasher) hash_behind.emplace(package.data(), *hasher);
        } catch (const std::bad_alloc&) {
            return refuse("out of memory for the update package");
        }
        return net::Flow::Continue;
    }

    net::Flow chunk(std::string_view bytes) {
        if (package.size() + bytes.size() > limit.bytes) return refuse(limit.refusal);
        if (on_chunk) on_chunk(bytes.size(), total);
        try {
            if (package.size() + bytes.size() > package.capacity()) {
                // More than was announced (a chunked body with a Content-Length beside it): the
                // buffer moves once, to the limit, so the helpers let go of it first.
                memory_ahead.reset();
                if (hash_behind) hash_behind->finish();
                hash_behind.reset();
                package.reserve(limit.bytes);
            }
            package.append(bytes);
        } catch (const std::bad_alloc&) {
            return refuse("out of memory for the update package");
        }
        if (memory_ahead) memory_ahead->written(package.size());
        if (hash_behind) {
            hash_behind->written(package.size());
        } else if (hasher) {
            hasher->add(bytes);
        }
        return net::Flow::Continue;
    }

    // The hash of every byte kept; none when the signature signs the bytes themselves.
    std::optional<PackageDigest> digest() {
        if (hash_behind) hash_behind->finish();
        hash_behind.reset();
        if (!hasher) return std::nullopt;
        return hasher->finish();
    }
};

}  // namespace

std::optional<std::uint64_t> usable_content_length(std::string_view value) {
    if (value.starts_with('+')) value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    std::uint64_t length = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (length > (UINT64_MAX - digit) / 10) return std::nullopt;
        length = length * 10 + digit;
    }
    return length;
}

std::string fill_endpoint(std::string_view endpoint, std::string_view current_version,
                          const Target& target) {
    const std::string values[] = {encode_version(current_version), target.os, target.arch,
                                  std::string(kind_name(target.kind))};
    static constexpr std::string_view kNames[] = {"current_version", "target", "arch",
                                                  "bundle_type"};
    std::string text(endpoint);
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
        for (std::string_view open : {"%7B%7B", "%7b%7b"}) {
            const std::string_view close = open == "%7B%7B" ? "%7D%7D" : "%7d%7d";
            replace_all(text, std::string(open) + std::string(kNames[i]) + std::string(close),
                        values[i]);
        }
    }
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
        replace_all(text, "{{" + std::string(kNames[i]) + "}}", values[i]);
    }
    return text;
}

std::expected<Updater, std::string> Updater::create(UpdaterSettings settings) {
    if (settings.endpoints.empty()) return failure("Updater does not have any endpoints set.");
    return Updater(std::move(settings));
}

std::expected<std::optional<Update>, std::string> Updater::check() const {
    std::optional<std::string> last_error;
    std::optional<Manifest> manifest;
    for (const std::string& endpoint : settings_.endpoints) {
        auto answer = ask_endpoint(settings_, endpoint);
        if (!answer) {
            last_error = std::move(answer.error());
            continue;
        }
        if (std::holds_alternative<NoUpdate>(*answer)) return std::nullopt;
        if (auto* found = std::get_if<Manifest>(&*answer)) {
            manifest = std::move(*found);
            break;
        }
    }
    if (!manifest) {
        if (last_error) return failure(std::move(*last_error));
        return failure("Could not fetch a valid release JSON from the remote");
    }

    const auto current = parse_version(without_v_prefix(settings_.current_version));
    if (!current) {
        return failure("the running version " + settings_.current_version +
                       " is not a semantic version: " + current.error());
    }
    if (!(manifest->version > *current)) return std::nullopt;
    // A release held back from this copy is, for the page, no release at all: the copy carries
    // on as an up-to-date one and asks again at its next start.
    const auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(settings_.clock());
    if (!release_reaches_this_copy(manifest->rollout, manifest->minimum_version, manifest->version,
                                   *current, now, settings_.machine_identifier)) {
        return std::nullopt;
    }

    auto package = pick_package(*manifest, platform_keys(settings_.target));
    if (!package) return failure(std::move(package.error()));
    return Update{
        .version = manifest->version.text(),
        .current_version = settings_.current_version,
        .date = manifest->pub_date,
        .notes = manifest->notes,
        .download_url = std::move(package->url),
        .signature = std::move(package->signature),
        .raw_manifest = std::move(manifest->raw),
    };
}

std::expected<DownloadedPackage, std::string> Updater::download(const Update& update,
                                                                const ChunkCallback& on_chunk,
                                                                const EndCallback& on_end) const {
    auto client = net::HttpClient::create(net::ClientOptions{
        .headers = request_headers("application/octet-stream"),
        .time_limit = std::nullopt,
        // A download that goes on slowly is never cut short; one that stalls would otherwise
        // hold the launcher (and its Play button) forever.
        .stall_limit = settings_.download_stall_limit,
        .extra_ca_pem = settings_.extra_ca_pem,
        // The package is signed, but a manifest or package that left https could be withheld
        // or swapped by anyone on the path.
        .redirects = net::RedirectSchemes::HttpsOnly,
    });
    if (!client) return failure(std::move(client.error().description));

    // A signature that does not decode fails at the verification, in its turn.
    const auto signature = decode_signature(update.signature);
    PackageSink sink(on_chunk, size_limit(settings_),
                     signature && signature->algorithm == SignatureAlgorithm::Prehashed);
    auto outcome =
        client->get(update.download_url,
                    net::BodyHandlers{
                        .on_head = [&](const net::ResponseHead& head) { return sink.head(head); },
                        .on_chunk = [&](std::string_view chunk) { return sink.chunk(chunk); },
                    });
    sink.memory_ahead.reset();
    if (!outcome) return failure(std::move(outcome.error().description));
    if (const int status = outcome->head.status; !is_success(status)) {
        return failure("Download request failed with status: " + std::to_string(status) + " " +
                       std::string(net::reason_phrase(status)));
    }
    if (sink.refused) return failure(std::move(*sink.refused));
    if (on_end) on_end();
    // The rest of the hash belongs to verifying, which comes after the end of the body; the
    // helpers are done with the buffer before it is handed out.
    std::optional<PackageDigest> digest = sink.digest();
    return DownloadedPackage{std::move(sink.package), digest};
}

std::expected<void, std::string> Updater::verify(const Update& update,
                                                 const DownloadedPackage& package) const {
    return verify_package(package.bytes, update.signature, settings_.public_key, update.version,
                          settings_.signed_version, package.digest);
}

std::expected<Updater::PreparedInstaller, std::string> Updater::prepare_installer(
    const Update& update, std::string_view package) const {
    auto format = identify_package(package);
    if (!format) return failure(std::move(format.error()));

    auto parent = installer_parent(settings_);
    if (!parent) return failure(std::move(parent.error()));
    auto folder = create_update_folder(*parent, settings_.product_name, update.version);
    if (!folder) return failure(std::move(folder.error()));

    // Nothing is left behind when the installer is not ready to start.
    const auto discard = [&](std::string error) {
        std::error_code ignored;
        fs::remove_all(*folder, ignored);
        return failure(std::move(error));
    };
    fs::path installer;
    PackageFormat installer_format = *format;
    if (*format == PackageFormat::Zip) {
        if (auto extracted = extract_zip(package, *folder); !extracted) {
            return discard(std::move(extracted.error()));
        }
        auto found = find_installer(*folder);
        if (!found) return discard(std::move(found.error()));
        installer = std::move(found->path);
        installer_format = found->format;
        std::error_code error;
        fs::permissions(installer, fs::perms::owner_all, fs::perm_options::add, error);
    } else {
        installer = *folder / (settings_.product_name + "-" + update.version + "-installer" +
                               (*format == PackageFormat::Msi ? ".msi" : ".exe"));
        if (auto written = write_new_file(installer, package); !written) {
            return discard(std::move(written.error()));
        }
    }

    // msiexec takes the package path between double quotes in one parameter string: a quote in
    // the path (Windows names cannot hold one, other systems' folders can) would end it early and
    // turn the rest into arguments of msiexec's own.
    const std::string installer_text = platform::utf8(installer);
    if (installer_text.find('"') != std::string::npos) {
        return discard(
            "the installer's path holds a double quote, which would change its command "
            "line: " +
            installer_text);
    }
    const std::vector<std::string> relaunch =
        relaunch_arguments(update.version, settings_.own_arguments);
    if (installer_format == PackageFormat::Msi) {
        return PreparedInstaller{*folder,
                                 msi_command(installer_text, settings_.install_mode, relaunch,
                                             settings_.installer_arguments, settings_.system_root)};
    }
    InstallerCommand command = nsis_command(installer_text, settings_.install_mode, relaunch,
                                            settings_.installer_arguments);
    if (auto overflow = nsis_command_line_overflow(command)) return discard(std::move(*overflow));
    return PreparedInstaller{*folder, std::move(command)};
}

std::expected<void, std::string> Updater::install(const Update& update, std::string_view package,
                                                  const InstallerStarter& start,
                                                  const ProcessExit& exit) const {
    auto prepared = prepare_installer(update, package);
    if (!prepared) return failure(std::move(prepared.error()));
    if (auto started = start(prepared->command); !started) {
        std::error_code ignored;
        fs::remove_all(prepared->folder, ignored);
        return failure(std::move(started.error()));
    }
    // The folder and the installer stay: the installer is using them.
    exit(0);
    return {};
}

}  // namespace kestrune::app::update
