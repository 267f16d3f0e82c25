// Command-line options of the development portal.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrune::devportal {

// How the portal's API answers, for tests and demos of the launcher's failure paths.
enum class Scenario {
    normal,     // documents at once
    slow,       // documents after 3 s
    status503,  // 503 Service Unavailable
    status599,  // a status without a standard reason phrase
    redirect,   // 302 to the same path under /v2, which serves the documents
    hang,       // the request is read and never answered
    malformed,  // a truncated JSON document
    update,     // documents at once, and a newer launcher is published (updates.hpp)
};

std::optional<Scenario> scenario_named(std::string_view name);
std::string_view name_of(Scenario scenario);

// The game's data is made on request and hashed once; beyond this it would only take long.
inline constexpr int kMaxGameDataMegabytes = 4096;

struct Options {
    int game_port = 47801;    // the dev preset's game site origin, https://127.0.0.1:47801
    int portal_port = 47802;  // the dev preset's portal origin, https://localhost:47802
    std::filesystem::path certificate = KESTRUNE_DEVCERTS_DIR "/server.pem";
    std::filesystem::path key = KESTRUNE_DEVCERTS_DIR "/server.key";
    Scenario scenario = Scenario::normal;
    std::optional<std::filesystem::path> ready_file;
    std::optional<std::filesystem::path> manifest;
    // Served as /descargas/windows/<name>, in place of the development release's package.
    std::optional<std::filesystem::path> downloads;
    int game_data_mb = 8;  // small for the tests; the demo may ask for a few hundred
    bool help = false;
};

// Reads the arguments after the program name; the error is a one-line message for stderr.
std::expected<Options, std::string> parse_options(std::span<char* const> arguments);

extern const char* const kUsage;

}  // namespace kestrune::devportal
