// The permission table: which command a page may call, by the label of its window and the
// origin it was served from. It is the boundary between the game site's pages and the host.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "url/url_pattern.hpp"

namespace kestrune::config {

// The bridge's own event listening, granted like a command.
inline constexpr std::string_view kListenCommand = "listen";

class PermissionTable {
  public:
    // The game site's pages are those matching "https://" + `game_site_host` + "/*".
    static std::expected<PermissionTable, std::string> create(std::string_view game_site_host);
    // The table of this build, for the configured game site.
    static const PermissionTable& built_in();

    // `origin` is the calling frame's origin as the engine reports it ("kestrune://localhost",
    // "https://juego.kestrune.ar"). Missing or opaque ("null") origins are never allowed.
    bool is_allowed(std::string_view command, std::string_view window_label,
                    std::string_view origin) const;

  private:
    explicit PermissionTable(url::UrlPattern game_site) : game_site_(std::move(game_site)) {}
    url::UrlPattern game_site_;
};

// "Command <name> not allowed by ACL", with the name as the page sent it.
std::string refusal_text(std::string_view command);

// "allow-<name>" and "deny-<name>" (underscores as hyphens) for each of the twelve commands.
std::vector<std::string> permission_names();

// "*" matches any run of characters, including none; everything else matches itself.
bool glob_matches(std::string_view pattern, std::string_view text);

}  // namespace kestrune::config
