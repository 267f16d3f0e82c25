// The release notes the portal publishes: /api/launcher and the page /actualizaciones.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::devportal {

struct Release {
    std::string version;
    std::optional<std::string> programada;  // ISO 8601 date and time with offset
    std::optional<std::string> fecha;       // YYYY-MM-DD
    std::string titulo;
    std::vector<std::string> destacados;
};

// Eight releases, newest first; the first one is scheduled a few days after `now`. Dates move
// with `now` so that the launcher always shows recent news.
std::vector<Release> releases(std::chrono::system_clock::time_point now);

// {"versiones": [...]}, members in the order the portal writes them.
nlohmann::ordered_json launcher_document(const std::vector<Release>& releases);

// "2025-03-14" -> "14 de marzo de 2025"; the text unchanged when it is not such a date.
std::string spanish_date(const std::string& iso_date);

}  // namespace kestrune::devportal
