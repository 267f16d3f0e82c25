// The user's two settings and the file that holds them. Nothing is cached: every reader goes to
// the file and every save rewrites it whole.
#pragma once

#include <expected>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace kestrune::app::settings {

struct Ajustes {
    bool pantalla_completa = false;  // open game windows in fullscreen
    bool minimizar_al_jugar = true;  // minimise the launcher while a game window is open
    friend bool operator==(const Ajustes&, const Ajustes&) = default;
};

// The record from the text of a settings file: one JSON value with only JSON whitespace around
// it, valid UTF-8 without a byte-order mark. The value is an object whose known members are
// booleans (other members are skipped, a key given twice is refused, a missing key keeps its
// default) or an array of at most two booleans in field order. The error is a short English
// description of the first problem.
std::expected<Ajustes, std::string> decode_text(std::string_view text);

// The same rules for a value that has already been parsed, e.g. the `ajustes` argument of a
// save. Errors read like "invalid type: null, expected struct Ajustes".
std::expected<Ajustes, std::string> decode_value(const nlohmann::ordered_json& value);

// {"pantalla_completa": ..., "minimizar_al_jugar": ...}, members in that order.
nlohmann::ordered_json to_json(const Ajustes& ajustes);

// The file's layout: the object indented by two spaces, one member a line, no final line feed.
std::string written_layout(const Ajustes& ajustes);

// The per-user settings folder joined with "ajustes.json". Error: "unknown path".
std::expected<std::filesystem::path, std::string> settings_file_path();

// The saved settings, or the defaults when there is no file or it cannot be read or decoded.
Ajustes read_settings();

// Creates the folder and its missing parents, then replaces the file with the written layout.
// A failure leaves the previous file as it was. Error: "unknown path" or the system's text,
// e.g. "Permission denied (os error 13)".
std::expected<void, std::string> save_settings(const Ajustes& ajustes);

}  // namespace kestrune::app::settings
