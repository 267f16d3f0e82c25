/*
 * Decides which window, at which origin, may call which command. is_allowed() looks for a row of
 * kGrants that fits the command, the window label and the origin, and refuses when there is none.
 * built_in() makes one table from the configured game site host and ends the process if that
 * fails, while create() takes a host and returns the error.
 */
#include "app/config/permissions.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "app/config/config.hpp"
#include "url/url_pattern.hpp"

namespace kestrune::config {

namespace {

enum class Origins { LocalOnly, LocalAndGameSite };

struct Grant {
    std::string_view command;
    std::string_view window_pattern;
    Origins origins;
};

// Rows are alternatives, so a command may have several, as abrir_afuera does. A command without a
// row is refused in every window.
constexpr std::array kGrants = {
    Grant{"abrir_afuera", "launcher", Origins::LocalOnly},
    Grant{"abrir_afuera", "juego-*", Origins::LocalAndGameSite},
    Grant{"actualizar", "launcher", Origins::LocalOnly},
    Grant{"cancelar_precarga", "launcher", Origins::LocalOnly},
    Grant{"estado", "launcher", Origins::LocalOnly},
    Grant{"guardar_ajustes", "launcher", Origins::LocalOnly},
    Grant{"jugar", "launcher", Origins::LocalOnly},
    Grant{"leer_ajustes", "launcher", Origins::LocalOnly},
    Grant{"novedades", "launcher", Origins::LocalOnly},
    Grant{"pantalla_completa", "juego-*", Origins::LocalAndGameSite},
    Grant{"precarga", "launcher", Origins::LocalOnly},
    Grant{"precarga_avance", "precarga", Origins::LocalAndGameSite},
    Grant{"version", "launcher", Origins::LocalOnly},
    Grant{kListenCommand, "launcher", Origins::LocalOnly},
};

// permission_names() reads this list, not kGrants. The size must follow the entries: too small
// does not compile, too large leaves empty names at the end.
constexpr std::array<std::string_view, 12> kCommands = {
    "abrir_afuera", "actualizar", "cancelar_precarga", "estado",   "guardar_ajustes", "jugar",
    "leer_ajustes", "novedades",  "pantalla_completa", "precarga", "precarga_avance", "version",
};

}  // namespace

bool glob_matches(std::string_view pattern, std::string_view text) {
    // Classic two-pointer glob with backtracking to the last star.
    std::size_t p = 0, t = 0;
    // The last star seen; star_text is where the text after it is being tried. On a mismatch the
    // star takes one more character and matching resumes behind it: a*bc on abbc tries bc at 1,
    // fails at the second b, then succeeds from 2.
    std::optional<std::size_t> star;
    std::size_t star_text = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            star_text = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star) {
            p = *star + 1;
            t = ++star_text;
        } else {
            return false;
        }
    }
    // Stars left over match nothing, so juego-* accepts a bare "juego-" too.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

std::expected<PermissionTable, std::string> PermissionTable::create(
    std::string_view game_site_host) {
    auto pattern = url::UrlPattern::compile("https://" + std::string(game_site_host) + "/*");
    if (!pattern) return std::unexpected(pattern.error());
    return PermissionTable(std::move(*pattern));
}

const PermissionTable& PermissionTable::built_in() {
    static const PermissionTable table = [] {
        auto created = create(game_site_host());
        if (!created) {
            std::fprintf(stderr, "kestrune: the game site pattern does not compile: %s\n",
                         created.error().c_str());
            std::abort();
        }
        return std::move(*created);
    }();
    return table;
}

bool PermissionTable::is_allowed(std::string_view command, std::string_view window_label,
                                 std::string_view origin) const {
    // An opaque origin is written "null"; it and an empty one are refused before the grants are
    // read.
    if (origin.empty() || origin == "null") return false;
    const bool local = origin == kAppOrigin;
    for (const Grant& grant : kGrants) {
        if (grant.command != command || !glob_matches(grant.window_pattern, window_label)) continue;
        // The app's own origin passes whichever row fits; the game site also needs the row to say
        // LocalAndGameSite.
        if (local || (grant.origins == Origins::LocalAndGameSite && game_site_.matches(origin))) {
            return true;
        }
    }
    return false;
}

std::string refusal_text(std::string_view command) {
    return "Command " + std::string(command) + " not allowed by ACL";
}

std::vector<std::string> permission_names() {
    std::vector<std::string> names;
    for (std::string_view command : kCommands) {
        // For example, abrir_afuera gives allow-abrir-afuera and then deny-abrir-afuera.
        std::string hyphenated(command);
        for (char& c : hyphenated) {
            if (c == '_') c = '-';
        }
        names.push_back("allow-" + hyphenated);
        names.push_back("deny-" + hyphenated);
    }
    return names;
}

}  // namespace kestrune::config
