// The permission table: every command (and event listening, and names it does not know) from
// every kind of window and origin, against the decision it must take.
#include "app/config/permissions.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/config/config.hpp"

namespace kestrune::config {
namespace {

// Must be https plus the host that TableOfDecisions gives to PermissionTable::create. The near
// misses in kOrigins differ from it in scheme, host or port.
const char* const kGameSite = "https://juego.kestrune.ar";

// The origins a call can come with, as the engine reports them.
const std::map<std::string, std::string> kOrigins = {
    {"app", std::string(kAppOrigin)},
    {"game site", kGameSite},
    {"game site over http", "http://juego.kestrune.ar"},
    {"other https host", "https://kestrune.ar"},
    {"game site sub-domain", "https://x.juego.kestrune.ar"},
    {"game site on another port", "https://juego.kestrune.ar:8443"},
    {"iframe of another origin", "https://ads.example"},
    {"opaque", "null"},
    {"missing", ""},
};

// Who may call what: command -> window kind -> origins allowed. Window kinds stand for the
// labels below; everything not listed is refused.
using Grants = std::map<std::string, std::map<std::string, std::set<std::string>>>;
// Names are matched by case: version has a grant and Version has none. A new row here also changes
// the total that TableOfDecisions expects.
const Grants kExpected = {
    {"abrir_afuera", {{"launcher", {"app"}}, {"game", {"app", "game site"}}}},
    {"actualizar", {{"launcher", {"app"}}}},
    {"cancelar_precarga", {{"launcher", {"app"}}}},
    {"estado", {{"launcher", {"app"}}}},
    {"guardar_ajustes", {{"launcher", {"app"}}}},
    {"jugar", {{"launcher", {"app"}}}},
    {"leer_ajustes", {{"launcher", {"app"}}}},
    {"novedades", {{"launcher", {"app"}}}},
    {"pantalla_completa", {{"game", {"app", "game site"}}}},
    {"precarga", {{"launcher", {"app"}}}},
    {"precarga_avance", {{"precarga", {"app", "game site"}}}},
    {"version", {{"launcher", {"app"}}}},
    {"listen", {{"launcher", {"app"}}}},
    {"plugin:opener|open_url", {}},
    {"plugin:updater|check", {}},
    {"Version", {}},
    {"", {}},
};

// Anything that starts with juego- counts as a game window, even with nothing after the hyphen.
// launcher2 and xjuego-1 show that a label must match from its first character to its last. No row
// of kExpected grants the kind other.
const std::map<std::string, std::string> kWindows = {
    {"launcher", "launcher"}, {"precarga", "precarga"}, {"juego-1", "game"},
    {"juego-7", "game"},      {"juego-x", "game"},      {"juego-", "game"},
    {"other", "other"},       {"launcher2", "other"},   {"xjuego-1", "other"},
};

// Tries the full product of commands, labels and origins, so a grant that is too wide fails just
// like a missing one. For example, jugar from launcher is expected with the app origin and refused
// with the game site's.
TEST(Permissions, TableOfDecisions) {
    auto table = PermissionTable::create("juego.kestrune.ar");
    ASSERT_TRUE(table.has_value()) << table.error();
    int checked = 0;
    for (const auto& [command, grants] : kExpected) {
        for (const auto& [label, kind] : kWindows) {
            for (const auto& [origin_name, origin] : kOrigins) {
                // contains comes before at, which would throw for a window kind the command has no
                // entry for.
                bool expected = grants.contains(kind) && grants.at(kind).contains(origin_name);
                EXPECT_EQ(table->is_allowed(command, label, origin), expected)
                    << command << " from " << label << " with " << origin_name << " origin";
                ++checked;
            }
        }
    }
    // 1377 decisions. The factors are written by hand because a std::map silently drops a repeated
    // key, and a row lost that way would show only here.
    EXPECT_EQ(checked, 17 * 9 * 9);
}

TEST(Permissions, GameSiteOnALoopbackPort) {
    // Development builds serve the game site from a loopback port: only that port is the site.
    auto table = PermissionTable::create("127.0.0.1:47801");
    ASSERT_TRUE(table.has_value()) << table.error();
    // An https address without a port means port 443, so it is another origin than the site, as
    // are the neighbouring port and plain http on the right port.
    EXPECT_TRUE(table->is_allowed("pantalla_completa", "juego-1", "https://127.0.0.1:47801"));
    EXPECT_FALSE(table->is_allowed("pantalla_completa", "juego-1", "https://127.0.0.1"));
    EXPECT_FALSE(table->is_allowed("pantalla_completa", "juego-1", "https://127.0.0.1:47802"));
    EXPECT_FALSE(table->is_allowed("pantalla_completa", "juego-1", "http://127.0.0.1:47801"));
}

TEST(Permissions, RefusalTextAndNames) {
    EXPECT_EQ(refusal_text("jugar"), "Command jugar not allowed by ACL");
    // The name goes in as sent, without trimming or change of case: its trailing space leaves two
    // spaces before "not".
    EXPECT_EQ(refusal_text("Jugar "), "Command Jugar  not allowed by ACL");
    auto names = permission_names();
    ASSERT_EQ(names.size(), 24u);
    EXPECT_EQ(names.front(), "allow-abrir-afuera");
    // Permission names have hyphens where the commands have underscores: precarga_avance appears
    // as precarga-avance.
    EXPECT_NE(std::find(names.begin(), names.end(), "deny-precarga-avance"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "allow-pantalla-completa"), names.end());
}

// A star matches any run of characters, the empty one included, and the pattern must cover the
// whole text. In aXbYc the stars of a*b*c take X and Y; aXbY fails because nothing is left for the
// final c. juego fails against juego-* for want of the hyphen.
TEST(Permissions, Globs) {
    const struct {
        const char* pattern;
        const char* text;
        bool matches;
    } cases[] = {
        {"juego-*", "juego-1", true},   {"juego-*", "juego-", true},
        {"juego-*", "juego", false},    {"*", "", true},
        {"a*b*c", "aXbYc", true},       {"a*b*c", "aXbY", false},
        {"launcher", "launcher", true}, {"launcher", "Launcher", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(glob_matches(c.pattern, c.text), c.matches) << c.pattern << " ~ " << c.text;
    }
}

}  // namespace
}  // namespace kestrune::config
