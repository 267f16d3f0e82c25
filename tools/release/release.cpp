// The release tool: signs a launcher installer with the real minisign and writes the update
// manifest (latest.json) that the portal publishes; and marks a built executable with the
// installer kind it is packaged as.
//
//   kestrune_release sign --installer FILE --version VERSION --secret-key KEY --url URL
//                         [--platform KEY]... [--notes TEXT] [--pub-date RFC3339]
//                         [--rollout-hours HOURS [--rollout-start RFC3339]]
//                         [--minimum-version VERSION] --output latest.json
//   kestrune_release rollout --manifest latest.json [--state paused|running|complete]
//                            [--minimum-version VERSION]
//   kestrune_release mark --executable FILE --kind nsis|msi|deb|rpm|appimage
//   kestrune_release installers --build DIR --version VERSION --output DIR [signing options]
//   kestrune_release sign-file --file FILE [signing options]
//   kestrune_release deb --build DIR --version VERSION --output DIR
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/update/installer_kind.hpp"
#include "app/update/rfc3339.hpp"
#include "app/update/rollout.hpp"
#include "app/update/versions.hpp"

// Drives external packaging and signing programs to turn finished launcher builds into release
// files. main turns the arguments into Options and hands them to one command function, whose
// return value is the exit code: 2 for bad arguments, 1 for work that failed, 0 for success.
// Helpers return std::expected, and the error text travels up to the command, which prints it. For
// installers the order is fixed: stage, mark, strip, sign, pack, sign the package, since changing
// a file after signing breaks its signature. SOURCE_DATE_EPOCH is the state shared with the child
// processes, through the environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using kestrune::app::update::InstallerKind;

constexpr const char* kUsage =
    "usage: kestrune_release sign --installer FILE --version VERSION --secret-key KEY --url URL\n"
    "                             [--platform KEY]... [--notes TEXT] [--pub-date RFC3339]\n"
    "                             [--rollout-hours HOURS [--rollout-start RFC3339]]\n"
    "                             [--minimum-version VERSION] --output latest.json\n"
    "         Signs FILE with minisign (prehashed) into FILE.minisig, with the trusted comment\n"
    "         \"timestamp:<unix>\\tfile:<name>\\tversion:<VERSION>\", and writes the manifest:\n"
    "         one entry per --platform key (windows-x86_64-nsis, windows-x86_64, ...), or the\n"
    "         flat form without any. minisign asks for the key's password when it has one.\n"
    "         --rollout-hours stages the release: the launchers in the field take it over\n"
    "         that many hours from --rollout-start (default: now; at most a day ago, at most\n"
    "         30 days ahead). Launchers older than --minimum-version (at most VERSION) take\n"
    "         it at once.\n"
    "       kestrune_release rollout --manifest latest.json [--state paused|running|complete]\n"
    "                                [--minimum-version VERSION]\n"
    "         Pauses a staged release, lets it run on, or completes it (every launcher takes\n"
    "         it), and sets the minimum version, in the manifest in place.\n"
    "       kestrune_release mark --executable FILE --kind nsis|msi|deb|rpm|appimage\n"
    "         Rewrites the installer-kind marker in a built launcher, in place.\n"
    "       kestrune_release installers --build DIR --version VERSION --output DIR\n"
    "                                   [--sign-pkcs12 FILE --sign-password-file FILE |\n"
    "                                    --sign-pkcs11-module LIB --sign-certificate FILE\n"
    "                                    --sign-key URI] [--timestamp URL]\n"
    "         Builds the NSIS installer (Kestrune_<VERSION>_x64-setup.exe, with makensis) and\n"
    "         the MSI package (Kestrune_<VERSION>_x64.msi, with wixl) from a Windows build\n"
    "         folder whose kestrune.exe is VERSION, each with its own copy of kestrune.exe\n"
    "         marked with its kind. The binaries are shipped stripped, their debug information\n"
    "         kept in DIR/debug (with a debug link). With a signing key every file it ships\n"
    "         (but Microsoft's WebView2Loader.dll), the uninstaller and both installers are\n"
    "         Authenticode-signed (SHA-256, osslsigncode), time-stamped when a URL is given;\n"
    "         without one they are unsigned (development builds).\n"
    "       kestrune_release sign-file --file FILE [signing options]\n"
    "         Signs one file in place, as above.\n"
    "       kestrune_release deb --build DIR --version VERSION --output DIR\n"
    "         Builds the Debian package (kestrune_<VERSION>_amd64.deb, with CPack) from a Linux\n"
    "         build folder configured for it (cmake --preset deb) whose version is VERSION. Its\n"
    "         binaries are stripped; their debug information is kept in DIR/debug (under\n"
    "         usr/lib/debug/.build-id, as gdb looks for it). Every file and member carries\n"
    "         the time in SOURCE_DATE_EPOCH, or the changelog entry's when it is not set.\n";

// The PE files we build and ship: stripped and signed. WebView2Loader.dll is Microsoft's, with
// Microsoft's signature, and is shipped as it comes.
constexpr std::string_view kOurBinaries[] = {"kestrune.exe", "libstdc++-6.dll",
                                             "libgcc_s_seh-1.dll", "libwinpthread-1.dll"};

// The MSI package's helper in a Windows build folder; the package runs it, never installs it.
constexpr std::string_view kMsiHelper = "msi-helper.exe";

// The launcher's files in a Windows build folder, all of which the installers ship.
constexpr std::string_view kLauncherFiles[] = {"kestrune.exe", "WebView2Loader.dll",
                                               "libstdc++-6.dll", "libgcc_s_seh-1.dll",
                                               "libwinpthread-1.dll"};

using Options = std::multimap<std::string, std::string, std::less<>>;

// Reads strict flag and value pairs, so "--url U --version V" becomes {url: U, version: V}. The
// word after a flag is taken as its value even if it starts with "--", and a flag in last place is
// an error because it has no value. Names are not checked here: an option no command looks up is
// silently ignored. The multimap keeps repeats, which --platform needs.
std::expected<Options, std::string> parse_options(std::span<char* const> arguments) {
    Options options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view flag = arguments[i];
        if (!flag.starts_with("--") || i + 1 == arguments.size()) {
            return std::unexpected("unexpected argument " + std::string(flag));
        }
        options.emplace(std::string(flag.substr(2)), arguments[++i]);
    }
    return options;
}

// Options are stored without their dashes, so names are passed bare ("url") and the dashes return
// only in the message. A repeated option is refused rather than one of its values being picked.
std::expected<std::string, std::string> required(const Options& options, std::string_view name) {
    const auto found = options.find(name);
    if (found == options.end()) return std::unexpected("--" + std::string(name) + " is missing");
    if (options.count(name) > 1) return std::unexpected("--" + std::string(name) + " is repeated");
    return found->second;
}

// Unlike required, this does not refuse a repeated option; it returns one of the values.
std::optional<std::string> optional(const Options& options, std::string_view name) {
    const auto found = options.find(name);
    if (found == options.end()) return std::nullopt;
    return found->second;
}

// Binary mode and the iterator pair keep every byte, including zeros, so the result also serves
// for executables that are searched or patched in memory.
std::expected<std::string, std::string> read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::unexpected("cannot read " + path.string());
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Runs a program with its arguments, without a shell, in `folder` (this one when empty), and
// waits for it.
std::expected<void, std::string> run(const std::vector<std::string>& command,
                                     const fs::path& folder = {}) {
    // The pointers lead into the strings of `command`, which must therefore stay unchanged until
    // the spawn below; the array itself has to end with a null pointer.
    std::vector<char*> argv;
    for (const std::string& part : command)
        argv.push_back(const_cast<char*>(part.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The folder change applies to the child only. Relative paths among its arguments are then
    // resolved in `folder`, not in the caller's directory.
    if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    pid_t child = 0;
    // posix_spawnp looks the program up in PATH and returns the error number itself instead of
    // setting errno. Passing environ hands on variables set earlier in this process, which
    // source_date_epoch relies on.
    const int error = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        return std::unexpected("cannot start " + command[0] + ": " + std::strerror(error));
    }
    int status = 0;
    // A signal can interrupt the wait while the child is still running; that case waits again, and
    // other errors give up.
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected("cannot wait for " + command[0]);
    }
    // A child killed by a signal has no exit status, so WIFEXITED is tested first and such an end
    // counts as a failure too.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::unexpected(command[0] + " failed");
    }
    return {};
}

std::string base64(std::string_view bytes) {
    // The macro's length includes the terminating zero: 3 bytes need 4 characters and so a buffer
    // of 5. The resize below drops that zero, leaving 4.
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(),
                      reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    text.resize(std::strlen(text.c_str()));
    return text;
}

// The result is twenty characters for a four-digit year, which with the terminator fits the
// buffer. gmtime_r gives UTC, as the literal Z promises.
std::string utc_now_rfc3339() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// A field of the trusted comment or a line of the manifest must not break either format.
bool is_one_line_field(std::string_view text) {
    // The trusted comment separates its fields with tabs, so a version such as "1.0<tab>file:x"
    // would read as a further field. Empty text is refused as well.
    return !text.empty() && text.find_first_of("\t\r\n") == std::string_view::npos;
}

// How far a staged release's start may lie from the time it is written: a start long past
// would hand the release to most launchers at once, one far ahead is a typing mistake.
constexpr auto kRolloutStartBehind = std::chrono::hours(24);
constexpr auto kRolloutStartAhead = std::chrono::hours(24 * 30);

// The launcher's own reading of the release-safety members: what the tool writes, the launcher
// accepts.
std::expected<void, std::string> check_release_safety(const nlohmann::ordered_json& manifest) {
    const auto document = nlohmann::json::parse(manifest.dump());
    if (auto rollout = kestrune::app::update::read_rollout(document); !rollout) {
        return std::unexpected(rollout.error());
    }
    auto minimum = kestrune::app::update::read_minimum_version(document);
    if (!minimum) return std::unexpected(minimum.error());
    if (*minimum) {
        const auto release = kestrune::app::update::parse_version(
            kestrune::app::update::without_v_prefix(manifest.value("version", "")));
        if (!release) return std::unexpected("the release's version: " + release.error());
        if (**minimum > *release) {
            return std::unexpected("the minimum version " + (*minimum)->text() +
                                   " is newer than the release " + release->text());
        }
    }
    return {};
}

// --rollout-hours, --rollout-start and --minimum-version into the manifest.
std::expected<void, std::string> add_release_safety(const Options& options,
                                                    nlohmann::ordered_json& manifest) {
    const auto hours = optional(options, "rollout-hours");
    const auto start = optional(options, "rollout-start");
    if (start && !hours) return std::unexpected("--rollout-start needs --rollout-hours");
    if (hours) {
        std::uint64_t count = 0;
        const auto [end, error] =
            std::from_chars(hours->data(), hours->data() + hours->size(), count);
        if (error != std::errc() || end != hours->data() + hours->size()) {
            return std::unexpected("--rollout-hours takes a whole number of hours");
        }
        const std::string start_text = start.value_or(utc_now_rfc3339());
        const auto date = kestrune::app::update::parse_rfc3339(start_text);
        if (!date) return std::unexpected("--rollout-start: " + date.error());
        const auto instant = kestrune::app::update::utc_instant(*date);
        const auto now = std::chrono::system_clock::now();
        if (instant < now - kRolloutStartBehind) {
            return std::unexpected("--rollout-start is more than a day in the past");
        }
        if (instant > now + kRolloutStartAhead) {
            return std::unexpected("--rollout-start is more than 30 days ahead");
        }
        manifest["rollout"] = {{"start", start_text}, {"hours", count}};
    }
    if (auto minimum = optional(options, "minimum-version")) manifest["minimum_version"] = *minimum;
    return check_release_safety(manifest);
}

int sign(const Options& options) {
    auto installer = required(options, "installer");
    auto version = required(options, "version");
    auto secret_key = required(options, "secret-key");
    auto url = required(options, "url");
    auto output = required(options, "output");
    for (const auto* value : {&installer, &version, &secret_key, &url, &output}) {
        if (!*value) {
            std::fprintf(stderr, "kestrune_release: %s\n%s", value->error().c_str(), kUsage);
            return 2;
        }
    }
    if (!is_one_line_field(*version) || !is_one_line_field(*url)) {
        std::fprintf(stderr, "kestrune_release: the version and the URL are one line each\n");
        return 2;
    }
    const fs::path installer_path = *installer;
    const std::string file_name = installer_path.filename().string();
    if (!is_one_line_field(file_name)) {
        std::fprintf(stderr, "kestrune_release: the installer's name must be one line\n");
        return 2;
    }

    // The release-safety members are checked before anything is signed.
    nlohmann::ordered_json manifest;
    manifest["version"] = *version;
    if (auto notes = optional(options, "notes")) manifest["notes"] = *notes;
    manifest["pub_date"] = optional(options, "pub-date").value_or(utc_now_rfc3339());
    if (auto safety = add_release_safety(options, manifest); !safety) {
        std::fprintf(stderr, "kestrune_release: %s\n", safety.error().c_str());
        return 2;
    }

    const fs::path signature_path = installer_path.string() + ".minisig";
    const std::string trusted_comment = "timestamp:" + std::to_string(std::time(nullptr)) +
                                        "\tfile:" + file_name + "\tversion:" + *version;
    // minisign 0.10 and later sign the BLAKE2b-512 hash of the file ("ED") by default.
    if (auto signed_ok = run({"minisign", "-S", "-s", *secret_key, "-m", installer_path.string(),
                              "-x", signature_path.string(), "-t", trusted_comment});
        !signed_ok) {
        std::fprintf(stderr, "kestrune_release: %s\n", signed_ok.error().c_str());
        return 1;
    }
    auto signature = read_file(signature_path);
    if (!signature) {
        std::fprintf(stderr, "kestrune_release: %s\n", signature.error().c_str());
        return 1;
    }
    // The second line is base64 of "ED" and more, which starts "RU" ("Ed", legacy: "RW").
    if (const auto line = signature->find('\n');
        line == std::string::npos || signature->compare(line + 1, 2, "RU") != 0) {
        std::fprintf(stderr,
                     "kestrune_release: minisign did not make a prehashed signature (use "
                     "minisign 0.10 or later)\n");
        return 1;
    }

    const std::string encoded = base64(*signature);
    const auto [first, last] = options.equal_range("platform");
    if (first == last) {
        manifest["url"] = *url;
        manifest["signature"] = encoded;
    } else {
        nlohmann::ordered_json platforms = nlohmann::ordered_json::object();
        for (auto platform = first; platform != last; ++platform) {
            platforms[platform->second] = {{"signature", encoded}, {"url", *url}};
        }
        manifest["platforms"] = std::move(platforms);
    }
    std::ofstream out(*output, std::ios::binary | std::ios::trunc);
    out << manifest.dump(2) << '\n';
    out.close();
    if (!out) {
        std::fprintf(stderr, "kestrune_release: cannot write %s\n", output->c_str());
        return 1;
    }
    std::printf("signed %s as version %s; manifest in %s\n", file_name.c_str(), version->c_str(),
                output->c_str());
    return 0;
}

// Changes the release-safety members of a written manifest in place; the rest stays as it is.
int rollout(const Options& options) {
    auto manifest_path = required(options, "manifest");
    if (!manifest_path) {
        std::fprintf(stderr, "kestrune_release: %s\n%s", manifest_path.error().c_str(), kUsage);
        return 2;
    }
    const auto state = optional(options, "state");
    const auto minimum = optional(options, "minimum-version");
    if (!state && !minimum) {
        std::fprintf(stderr, "kestrune_release: give --state, --minimum-version or both\n%s",
                     kUsage);
        return 2;
    }
    auto text = read_file(*manifest_path);
    if (!text) {
        std::fprintf(stderr, "kestrune_release: %s\n", text.error().c_str());
        return 1;
    }
    nlohmann::ordered_json manifest;
    try {
        manifest = nlohmann::ordered_json::parse(*text);
    } catch (const nlohmann::json::exception& error) {
        std::fprintf(stderr, "kestrune_release: %s is not JSON: %s\n", manifest_path->c_str(),
                     error.what());
        return 1;
    }
    if (!manifest.is_object()) {
        std::fprintf(stderr, "kestrune_release: %s is not a manifest\n", manifest_path->c_str());
        return 1;
    }
    if (state) {
        const bool staged = manifest.contains("rollout") && manifest["rollout"].is_object();
        if (*state != "paused" && *state != "running" && *state != "complete") {
            std::fprintf(stderr, "kestrune_release: --state is paused, running or complete\n");
            return 2;
        }
        if (!staged && *state != "complete") {
            std::fprintf(stderr, "kestrune_release: %s has no staged release to %s\n",
                         manifest_path->c_str(), *state == "paused" ? "pause" : "run on");
            return 1;
        }
        if (*state == "paused") manifest["rollout"]["paused"] = true;
        if (*state == "running") manifest["rollout"].erase("paused");
        if (*state == "complete") manifest.erase("rollout");
    }
    if (minimum) manifest["minimum_version"] = *minimum;
    if (auto checked = check_release_safety(manifest); !checked) {
        std::fprintf(stderr, "kestrune_release: %s\n", checked.error().c_str());
        return 1;
    }
    // Written beside and renamed over: the manifest is never half written.
    const fs::path written = *manifest_path + ".new";
    std::ofstream out(written, std::ios::binary | std::ios::trunc);
    out << manifest.dump(2) << '\n';
    out.close();
    std::error_code renamed;
    if (out) fs::rename(written, *manifest_path, renamed);
    if (!out || renamed) {
        std::fprintf(stderr, "kestrune_release: cannot write %s\n", manifest_path->c_str());
        return 1;
    }
    std::printf("%s: rollout %s, minimum version %s\n", manifest_path->c_str(),
                !manifest.contains("rollout")                ? "complete"
                : manifest["rollout"].value("paused", false) ? "paused"
                                                             : "running",
                manifest.value("minimum_version", std::string("none")).c_str());
    return 0;
}

// Compares against kind_name, so the accepted spellings are the ones the launcher's own code uses.
// A new InstallerKind has to be added to this list, or mark will call it unknown.
std::optional<InstallerKind> kind_named(std::string_view name) {
    for (InstallerKind known : {InstallerKind::Nsis, InstallerKind::Msi, InstallerKind::Deb,
                                InstallerKind::Rpm, InstallerKind::AppImage}) {
        if (kestrune::app::update::kind_name(known) == name) return known;
    }
    return std::nullopt;
}

// Rewrites the marker of the launcher `executable` to `kind`, in place.
std::expected<void, std::string> mark_executable(const fs::path& executable, InstallerKind kind) {
    // The marker is changed in memory first, so a file whose marker cannot be rewritten is
    // reported without being written to.
    auto bytes = read_file(executable);
    if (!bytes) return std::unexpected(bytes.error());
    if (auto rewritten = kestrune::app::update::rewrite_kind_marker(*bytes, kind); !rewritten) {
        return std::unexpected(executable.string() + ": " + rewritten.error());
    }
    // Same size, written over the old bytes: the file keeps its identity and permissions.
    std::fstream file(executable, std::ios::binary | std::ios::in | std::ios::out);
    file.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
    file.close();
    if (!file) return std::unexpected("cannot write " + executable.string());
    return {};
}

// The kind is checked before the file is touched, so a misspelt kind exits with 2 and leaves the
// executable alone.
int mark(const Options& options) {
    auto executable = required(options, "executable");
    auto kind_text = required(options, "kind");
    if (!executable || !kind_text) {
        std::fprintf(stderr, "kestrune_release: %s\n%s",
                     (!executable ? executable.error() : kind_text.error()).c_str(), kUsage);
        return 2;
    }
    const std::optional<InstallerKind> kind = kind_named(*kind_text);
    if (!kind) {
        std::fprintf(stderr, "kestrune_release: unknown kind %s\n", kind_text->c_str());
        return 2;
    }
    if (auto marked = mark_executable(*executable, *kind); !marked) {
        std::fprintf(stderr, "kestrune_release: %s\n", marked.error().c_str());
        return 1;
    }
    std::printf("%s is marked as a %s package\n", executable->c_str(), kind_text->c_str());
    return 0;
}

// The file version in a Windows program's version resource ("1.0.3.0"): the four numbers of
// its VS_FIXEDFILEINFO, found by the structure's signature.
std::optional<std::string> file_version(std::string_view program) {
    // The structure starts with 0xFEEF04BD, stored low byte first. The first match in the file is
    // taken.
    constexpr std::string_view kSignature = "\xBD\x04\xEF\xFE";
    const std::size_t at = program.find(kSignature);
    // The two version words lie at offsets 8 and 12 from the signature, so 16 bytes must be
    // present for the reads below to stay inside the program.
    if (at == std::string_view::npos || program.size() - at < 16) return std::nullopt;
    const auto word = [&](std::size_t offset) {
        std::uint32_t value = 0;
        // Little-endian: starting from the highest byte, each step shifts the value up and adds
        // the next lower one. The cast to unsigned char keeps bytes of 0x80 and above from being
        // sign-extended.
        for (int byte = 3; byte >= 0; --byte)
            value = (value << 8) | static_cast<unsigned char>(program[at + offset + byte]);
        return value;
    };
    const std::uint32_t high = word(8), low = word(12);
    return std::to_string(high >> 16) + "." + std::to_string(high & 0xffff) + "." +
           std::to_string(low >> 16) + "." + std::to_string(low & 0xffff);
}

// "1.2.3" -> "1002003": the version as one number that orders as the versions do, for the
// installers' conditions (a part past 999 is not a version this launcher uses).
std::string version_number(const std::string& version) {
    // A pre-release or build suffix is cut off, so "1.2.3-rc1" gives 1002003 just as "1.2.3" does.
    // Without a suffix find_first_of returns npos and the whole text is kept.
    const std::string numbers = version.substr(0, version.find_first_of("-+"));
    long total = 0;
    std::size_t start = 0;
    for (int part = 0; part < 3; ++part) {
        const std::size_t end = numbers.find('.', start);
        // For "1.2.3" the total goes 1, 1002, 1002003. At the last part `end` is npos, and substr
        // clamps the huge length to the end of the text.
        total = total * 1000 + std::strtol(numbers.substr(start, end - start).c_str(), nullptr, 10);
        // Once the text is used up, start stays at its end and the missing parts read as 0: "1.2"
        // gives 1002000.
        start = end == std::string::npos ? numbers.size() : end + 1;
    }
    return std::to_string(total);
}

// The build's kestrune.exe must be the version the installers are labelled with: its version
// resource holds the release's major, minor and patch numbers, and 0.
std::expected<void, std::string> check_program_version(const fs::path& program,
                                                       const std::string& version) {
    auto bytes = read_file(program);
    if (!bytes) return std::unexpected(bytes.error());
    const std::string numbers = version.substr(0, version.find_first_of("-+"));
    const std::optional<std::string> found = file_version(*bytes);
    if (!found) return std::unexpected(program.string() + " has no version resource");
    if (*found != numbers + ".0") {
        return std::unexpected(program.string() + " is version " + *found + ", not " + version +
                               ": build it with -DKESTRUNE_VERSION=" + version);
    }
    return {};
}

// How files are Authenticode-signed: osslsigncode's key options, or none (unsigned).
struct Signer {
    std::vector<std::string> key_options;
    std::optional<std::string> timestamp;
    // The signing time, when nothing is time-stamped: the release's own.
    std::optional<std::string> signing_time;
    // The same choice as options of this tool, for the uninstaller's signing command.
    std::vector<std::string> tool_options;
    // Without a key a Signer is still valid; callers ask this before sign_file, which would
    // otherwise start osslsigncode with no key.
    bool signs() const { return !key_options.empty(); }
};

// Turns the signing options into osslsigncode's arguments and, side by side, into this tool's own.
// The two lists must describe the same choice, or the uninstaller would be signed differently from
// the other files. Giving neither key source is no error here: the result simply does not sign.
std::expected<Signer, std::string> signer(const Options& options) {
    Signer result;
    const auto pkcs12 = optional(options, "sign-pkcs12");
    const auto module = optional(options, "sign-pkcs11-module");
    if (pkcs12 && module) {
        return std::unexpected(
            std::string("--sign-pkcs12 and --sign-pkcs11-module exclude each other"));
    }
    if (pkcs12) {
        auto password = required(options, "sign-password-file");
        if (!password) return std::unexpected(password.error() + " (the PKCS#12 file's password)");
        // The password is read from its file by osslsigncode: it is never on a command line.
        result.key_options = {"-pkcs12", *pkcs12, "-readpass", *password};
        result.tool_options = {"--sign-pkcs12", *pkcs12, "--sign-password-file", *password};
    } else if (module) {
        auto certificate = required(options, "sign-certificate");
        auto key = required(options, "sign-key");
        if (!certificate) return std::unexpected(certificate.error());
        if (!key) return std::unexpected(key.error());
        result.key_options = {"-pkcs11module", *module, "-certs", *certificate, "-key", *key};
        result.tool_options = {"--sign-pkcs11-module", *module,      "--sign-certificate",
                               *certificate,           "--sign-key", *key};
    }
    // Kept even without a key. It also goes into tool_options, so the nested sign-file call
    // time-stamps the uninstaller the same way.
    result.timestamp = optional(options, "timestamp");
    if (result.timestamp) {
        result.tool_options.insert(result.tool_options.end(), {"--timestamp", *result.timestamp});
    }
    return result;
}

// Signs `file` in place: SHA-256, the product's name, an RFC 3161 time-stamp when configured.
std::expected<void, std::string> sign_file(const Signer& signer, const fs::path& file) {
    // osslsigncode writes to a second file in the same folder, which then replaces the original by
    // a rename. Until that moment the unsigned file is intact, and a failed signing only removes
    // the partial output.
    const fs::path signed_file = file.string() + ".signed";
    std::vector<std::string> command{"osslsigncode", "sign"};
    command.insert(command.end(), signer.key_options.begin(), signer.key_options.end());
    command.insert(command.end(), {"-h", "sha256", "-n", "Kestrune"});
    if (signer.timestamp) command.insert(command.end(), {"-ts", *signer.timestamp});
    // Fixes the time in the signature to a given number of seconds since the epoch, so that
    // signing again later does not change it on account of the clock.
    if (signer.signing_time) command.insert(command.end(), {"-time", *signer.signing_time});
    command.insert(command.end(), {"-in", file.string(), "-out", signed_file.string()});
    if (auto done = run(command); !done) {
        std::error_code ignored;
        fs::remove(signed_file, ignored);
        return std::unexpected("signing " + file.string() + " failed: " + done.error());
    }
    std::error_code error;
    fs::rename(signed_file, file, error);
    if (error) return std::unexpected("cannot replace " + file.string() + ": " + error.message());
    return {};
}

// Ships `binary` stripped; its debug information goes to `debug`/<name>.debug, which the
// stripped file names in a debug link, so that a crash address can still be read.
std::expected<void, std::string> strip_keeping_debug(const fs::path& binary,
                                                     const fs::path& debug) {
    std::error_code error;
    // Existing folders are no error, so the debug folder can be shared by all the binaries of one
    // installer.
    fs::create_directories(debug, error);
    if (error) return std::unexpected("cannot make " + debug.string() + ": " + error.message());
    const fs::path debug_file = debug / (binary.filename().string() + ".debug");
    // The debug information has to be copied out before the next command, which strips it from the
    // same file in place.
    if (auto kept = run({"x86_64-w64-mingw32-objcopy", "--only-keep-debug", binary.string(),
                         debug_file.string()});
        !kept) {
        return kept;
    }
    // The debug link records the name and a checksum of debug_file, so that file must already
    // exist and must not be changed afterwards, or debuggers will not accept it for this binary.
    return run({"x86_64-w64-mingw32-objcopy", "--strip-all",
                "--add-gnu-debuglink=" + debug_file.string(), binary.string()});
}

// The launcher's files from `build`, in a new folder `files`, kestrune.exe marked as `kind`.
std::expected<void, std::string> stage(const fs::path& build, const fs::path& files,
                                       InstallerKind kind) {
    std::error_code error;
    // Files from an earlier run must go: copy_file below reports an error when its target exists,
    // and they are already stripped or signed.
    fs::remove_all(files, error);
    fs::create_directories(files, error);
    if (error) return std::unexpected("cannot make " + files.string() + ": " + error.message());
    for (std::string_view name : kLauncherFiles) {
        // Checked by name first, so that an incomplete build gets a message saying which file it
        // lacks.
        if (!fs::is_regular_file(build / name, error)) {
            return std::unexpected((build / name).string() +
                                   " is missing: the installers ship it from the build");
        }
        fs::copy_file(build / name, files / name, error);
        if (error) {
            return std::unexpected("cannot copy " + (build / name).string() + ": " +
                                   error.message());
        }
    }
    // The mark goes on the staged copy and leaves the build folder unmarked, which lets one build
    // serve both kinds. It comes before stripping and signing, because writing to a signed file
    // would break its signature.
    return mark_executable(files / "kestrune.exe", kind);
}

std::expected<void, std::string> copy_staged(const fs::path& from, const fs::path& to) {
    std::error_code error;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
    if (error) return std::unexpected("cannot copy " + from.string() + ": " + error.message());
    return {};
}

// The MSI package's helper (packaging/windows/msi_helper.c), beside the package's files: the
// package carries it in its Binary table, not as an installed file.
std::expected<void, std::string> stage_msi_helper(const fs::path& build, const fs::path& files) {
    std::error_code error;
    fs::copy_file(build / kMsiHelper, files / kMsiHelper, error);
    if (error) {
        return std::unexpected((build / kMsiHelper).string() +
                               " cannot be copied (the MSI package runs it): " + error.message());
    }
    return {};
}

// The custom actions that run the MSI package's helper (kestrune.wxs says why each), which wixl
// cannot write: type 2, a program from the Binary table, its status checked.
std::expected<void, std::string> add_msi_helper_actions(const fs::path& package) {
    return run({"msibuild", package.string(), "-q",
                "INSERT INTO `CustomAction` (`Action`, `Type`, `Source`, `Target`) VALUES "
                "('WaitForLauncher', 2, 'MsiHelper', 'wait [UILevel]')",
                "-q",
                "INSERT INTO `CustomAction` (`Action`, `Type`, `Source`, `Target`) VALUES "
                "('RemoveWebData', 2, 'MsiHelper', 'remove-web-data \"[INSTALLDIR].\"')",
                "-q",
                "INSERT INTO `InstallExecuteSequence` (`Action`, `Condition`, `Sequence`) VALUES "
                "('WaitForLauncher', 'REMOVE=\"ALL\" AND NOT UPGRADINGPRODUCTCODE', 1399)",
                "-q",
                "INSERT INTO `InstallExecuteSequence` (`Action`, `Condition`, `Sequence`) VALUES "
                "('RemoveWebData', 'REMOVE=\"ALL\" AND NOT UPGRADINGPRODUCTCODE AND NOT "
                "KEEPWEBDATA', 6700)"});
}

// The package as Spanish (3082, es-ES: the Spanish Windows ships its Windows Installer texts in)
// with its strings in code page 1252, as they are stored: wixl 0.101 writes ProductLanguage from
// the source but the summary's language as 1033 and no code page (neutral), whatever the source
// says.
std::expected<void, std::string> declare_msi_spanish(const fs::path& package,
                                                     const std::string& version,
                                                     const fs::path& work) {
    const fs::path codepage = work / "_ForceCodepage.idt";
    {
        std::ofstream table(codepage, std::ios::binary);
        table << "\r\n\r\n1252\t_ForceCodepage\r\n";
        if (!table) return std::unexpected("cannot write " + codepage.string());
    }
    auto done = run({"msibuild", package.string(), "-i", codepage.string(), "-s",
                     "Kestrune " + version, "Kestrune", "x64;3082"});
    std::error_code ignored;
    fs::remove(codepage, ignored);
    return done;
}

// Strips and signs `binary`, its debug information to `debug`.
std::expected<void, std::string> finish_binary(const fs::path& binary, const fs::path& debug,
                                               const Signer& signer) {
    if (auto stripped = strip_keeping_debug(binary, debug); !stripped) return stripped;
    if (signer.signs()) return sign_file(signer, binary);
    return {};
}

// Strips and signs the binaries staged in `files`.
std::expected<void, std::string> finish_binaries(const fs::path& files, const fs::path& debug,
                                                 const Signer& signer) {
    for (std::string_view name : kOurBinaries) {
        if (auto finished = finish_binary(files / name, debug, signer); !finished) return finished;
    }
    return {};
}

// makensis runs a command line through the system's shell to sign the uninstaller it writes:
// every part in single quotes.
std::string shell_command(const std::vector<std::string>& parts) {
    std::string line;
    for (const std::string& part : parts) {
        if (!line.empty()) line += ' ';
        line += '\'';
        for (char c : part) {
            // A single quote cannot be escaped inside single quotes, so it closes the quoting,
            // adds an escaped quote and opens it again: it's becomes 'it'\''s'. Spaces, dollar
            // signs and backslashes need nothing.
            if (c == '\'') {
                line += "'\\''";
            } else {
                line += c;
            }
        }
        line += '\'';
    }
    return line;
}

// The time every output carries, for reproducible releases: SOURCE_DATE_EPOCH when set (the
// release's commit time, say), else `fallback`. objcopy puts it in the PE headers it rewrites
// (the variable reaches it through the environment), the staged files carry it as their time
// (NSIS stores each file's time), osslsigncode signs with it when nothing is time-stamped, and
// CPack gives it to every file and member of a Debian package.
std::string source_date_epoch(std::string_view fallback = "0") {
    const char* given = std::getenv("SOURCE_DATE_EPOCH");
    const std::string epoch = given != nullptr && *given != '\0' ? given : std::string(fallback);
    setenv("SOURCE_DATE_EPOCH", epoch.c_str(), 1);
    return epoch;
}

// Covers the entries directly in `files`, which is enough for a staged folder, as stage puts no
// subfolders there. It has to run after stripping and signing, since both give the files new
// times.
std::expected<void, std::string> set_file_times(const fs::path& files, const std::string& epoch) {
    // The epoch counts seconds of the system clock, while file times may use another clock with
    // its own starting point; from_sys converts between them.
    const auto time = fs::file_time_type::clock::from_sys(
        std::chrono::system_clock::time_point(std::chrono::seconds(std::stoll(epoch))));
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(files, error)) {
        fs::last_write_time(entry.path(), time, error);
        if (error) {
            return std::unexpected("cannot set the time of " + entry.path().string() + ": " +
                                   error.message());
        }
    }
    if (error) return std::unexpected("cannot list " + files.string() + ": " + error.message());
    return {};
}

// --build, --version and --output, which every packaging command takes; nothing (after saying
// what is missing) when one is not given once.
struct PackagingOptions {
    fs::path build;  // absolute
    std::string version;
    fs::path output;  // absolute
};

std::optional<PackagingOptions> packaging_options(const Options& options) {
    auto build = required(options, "build");
    auto version = required(options, "version");
    auto output = required(options, "output");
    for (const auto* value : {&build, &version, &output}) {
        if (!*value) {
            std::fprintf(stderr, "kestrune_release: %s\n%s", value->error().c_str(), kUsage);
            return std::nullopt;
        }
    }
    // Paths are made absolute because wixl later runs inside the staging folder, where a relative
    // output path would point somewhere else.
    return PackagingOptions{fs::absolute(*build), *version, fs::absolute(*output)};
}

int installers(const Options& options) {
    const auto given = packaging_options(options);
    if (!given) return 2;
    const std::string& version = given->version;
    auto signing = signer(options);
    if (!signing) {
        std::fprintf(stderr, "kestrune_release: %s\n%s", signing.error().c_str(), kUsage);
        return 2;
    }
    if (!signing->signs()) {
        std::fprintf(stderr,
                     "kestrune_release: no signing key given: the installers and their files are "
                     "unsigned (a development build)\n");
    }
    const fs::path& build_folder = given->build;
    const fs::path& output_folder = given->output;
    const fs::path packaging = optional(options, "packaging").value_or(KESTRUNE_PACKAGING_DIR);
    const fs::path icon = build_folder / "generated" / "icons" / "icon.ico";
    const fs::path nsis_files = output_folder / "nsis-files";
    const fs::path msi_files = output_folder / "msi-files";
    // Staged with the program's files, so that it carries their time too (NSIS stores it).
    const fs::path wizard_bitmap = nsis_files / "instalador.bmp";
    const fs::path debug = output_folder / "debug";
    const fs::path setup = output_folder / ("Kestrune_" + version + "_x64-setup.exe");
    const fs::path package = output_folder / ("Kestrune_" + version + "_x64.msi");

    const std::string epoch = source_date_epoch();
    if (!signing->timestamp) signing->signing_time = epoch;
    std::expected<void, std::string> done =
        check_program_version(build_folder / "kestrune.exe", version);
    if (done) done = stage(build_folder, nsis_files, InstallerKind::Nsis);
    if (done) done = finish_binaries(nsis_files, debug / "nsis", *signing);
    if (done)
        done = copy_staged(build_folder / "generated" / "icons" / "instalador.bmp", wizard_bitmap);
    if (done) done = set_file_times(nsis_files, epoch);
    if (done) done = stage(build_folder, msi_files, InstallerKind::Msi);
    if (done) done = stage_msi_helper(build_folder, msi_files);
    if (done) done = finish_binaries(msi_files, debug / "msi", *signing);
    if (done) done = finish_binary(msi_files / kMsiHelper, debug / "msi", *signing);
    if (done) {
        std::vector<std::string> command{"makensis",
                                         "-V2",
                                         "-DVERSION=" + version,
                                         "-DVERSION_NUMBER=" + version_number(version),
                                         "-DFILES=" + nsis_files.string(),
                                         "-DICON=" + icon.string(),
                                         "-DWIZARD_BITMAP=" + wizard_bitmap.string(),
                                         "-DOUTFILE=" + setup.string()};
        if (signing->signs()) {
            // The uninstaller is signed as makensis writes it, before it is packed.
            std::vector<std::string> sign_uninstaller{fs::read_symlink("/proc/self/exe").string(),
                                                      "sign-file", "--file", "%1"};
            sign_uninstaller.insert(sign_uninstaller.end(), signing->tool_options.begin(),
                                    signing->tool_options.end());
            command.push_back("-DSIGN_UNINSTALLER=" + shell_command(sign_uninstaller));
        }
        command.push_back((packaging / "kestrune.nsi").string());
        done = run(command);
    }
    if (done && signing->signs()) done = sign_file(*signing, setup);
    if (done) {
        // wixl takes only relative source paths: the icon joins the files, and wixl runs there.
        std::error_code copied;
        fs::copy_file(icon, msi_files / "icon.ico", copied);
        if (copied)
            done = std::unexpected("cannot copy " + icon.string() + ": " + copied.message());
    }
    if (done) {
        done = run({"wixl", "-a", "x64", "-D", "Version=" + version, "-D",
                    "VersionNumber=" + version_number(version), "-D", "Files=.", "-D",
                    "Icon=icon.ico", "-o", package.string(), (packaging / "kestrune.wxs").string()},
                   msi_files);
    }
    if (done) {
        // The refusal over a newer copy the NSIS installer made, in the package's own words
        // (its downgrade message); wixl writes no launch condition, msibuild adds it.
        done = run({"msibuild", package.string(), "-q",
                    "INSERT INTO `LaunchCondition` (`Condition`, `Description`) VALUES ('Installed "
                    "OR NOT NSISVERSIONNUMBER OR NSISVERSIONNUMBER <= " +
                        version_number(version) +
                        "', 'Ya está instalada una versión más nueva de Kestrune.')"});
    }
    if (done) done = add_msi_helper_actions(package);
    if (done) done = declare_msi_spanish(package, version, output_folder);
    if (done && signing->signs()) done = sign_file(*signing, package);
    if (!done) {
        std::fprintf(stderr, "kestrune_release: %s\n", done.error().c_str());
        return 1;
    }
    std::printf("%s\n%s\n", setup.c_str(), package.c_str());
    return 0;
}

// The files directly in `folder` whose names end with `extension`.
std::vector<fs::path> files_ending(const fs::path& folder, std::string_view extension) {
    std::vector<fs::path> found;
    std::error_code error;
    // A folder that cannot be opened yields an empty list, which the caller notices by counting.
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        // The dot in the extension matters: a name ending in ".ddeb" does not end in ".deb", so
        // debug packages are not mistaken for the real one.
        if (entry.is_regular_file() && entry.path().string().ends_with(extension))
            found.push_back(entry.path());
    }
    return found;
}

// The release time in seconds that the Debian package's build wrote from the changelog.
std::expected<std::string, std::string> read_release_epoch(const fs::path& file) {
    std::ifstream in(file);
    std::string seconds;
    if (!(in >> seconds) || seconds.find_first_not_of("0123456789") != std::string::npos) {
        return std::unexpected("cannot read the release time in " + file.string() +
                               " (reconfigure the build)");
    }
    return seconds;
}

int deb(const Options& options) {
    const auto given = packaging_options(options);
    if (!given) return 2;
    const std::string& version = given->version;
    const fs::path& build_folder = given->build;
    const fs::path& output_folder = given->output;
    const fs::path config = build_folder / "CPackConfig.cmake";
    const fs::path work = output_folder / "deb-work";
    const std::string name = "kestrune_" + version + "_amd64.deb";

    std::expected<void, std::string> done;
    if (!fs::is_regular_file(config)) {
        done = std::unexpected(build_folder.string() +
                               " is not a build for the Debian package: configure it with "
                               "cmake --preset deb");
    }
    // Without SOURCE_DATE_EPOCH the package's times are its changelog entry's (a time of 0
    // would date every file 1970, which lintian calls ancient).
    if (done) {
        auto released = read_release_epoch(build_folder / "packaging" / "release-epoch");
        if (released) {
            source_date_epoch(*released);
        } else {
            done = std::unexpected(released.error());
        }
    }
    std::error_code error;
    fs::remove_all(work, error);
    if (done) done = run({"cpack", "-G", "DEB", "--config", config.string(), "-B", work.string()});
    std::vector<fs::path> packages, debug_packages;
    if (done) {
        packages = files_ending(work, ".deb");
        debug_packages = files_ending(work, ".ddeb");
        if (packages.size() != 1 || packages[0].filename() != name) {
            done = std::unexpected("CPack did not make " + name + " (is " + build_folder.string() +
                                   " version " + version + "?)");
        } else if (debug_packages.size() != 1) {
            done = std::unexpected("CPack did not make the debug information package");
        }
    }
    // The debug package only carries the files: they are kept as a folder, beside the release.
    if (done)
        done =
            run({"dpkg-deb", "-x", debug_packages[0].string(), (output_folder / "debug").string()});
    if (done) {
        fs::rename(packages[0], output_folder / name, error);
        if (error) done = std::unexpected("cannot move " + name + ": " + error.message());
    }
    fs::remove_all(work, error);
    if (!done) {
        std::fprintf(stderr, "kestrune_release: %s\n", done.error().c_str());
        return 1;
    }
    std::printf("%s\n", (output_folder / name).c_str());
    return 0;
}

// Called by hand or by makensis for the uninstaller. A key is compulsory here, whereas installers
// accepts its absence, and the nonzero exit code tells the calling program that the file was not
// signed.
int sign_one_file(const Options& options) {
    auto file = required(options, "file");
    auto signing = signer(options);
    // signs() is reached only when signing holds a value. The message below repeats the tests in
    // the same order, so it names the first thing that is wrong.
    if (!file || !signing || !signing->signs()) {
        std::fprintf(stderr, "kestrune_release: %s\n%s",
                     !file      ? file.error().c_str()
                     : !signing ? signing.error().c_str()
                                : "no signing key given",
                     kUsage);
        return 2;
    }
    if (!signing->timestamp) signing->signing_time = source_date_epoch();
    if (auto signed_ok = sign_file(*signing, *file); !signed_ok) {
        std::fprintf(stderr, "kestrune_release: %s\n", signed_ok.error().c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) {
        std::fprintf(stderr, "kestrune_release: libsodium could not be initialised\n");
        return 1;
    }
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const std::string_view command = argv[1];
    auto options = parse_options(std::span<char* const>(argv + 2, argv + argc));
    if (!options) {
        std::fprintf(stderr, "kestrune_release: %s\n%s", options.error().c_str(), kUsage);
        return 2;
    }
    if (command == "sign") return sign(*options);
    if (command == "rollout") return rollout(*options);
    if (command == "mark") return mark(*options);
    if (command == "installers") return installers(*options);
    if (command == "sign-file") return sign_one_file(*options);
    if (command == "deb") return deb(*options);
    std::fputs(kUsage, command == "--help" || command == "-h" ? stdout : stderr);
    return command == "--help" || command == "-h" ? 0 : 2;
}
