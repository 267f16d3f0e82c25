/*
 * Derives the game site's host and the update manifest's address from compiled-in constants; the
 * manifest path brings the slash that separates it from the origin.
 */
#include "app/config/config.hpp"

#include <cstdio>
#include <cstdlib>

#include "url/url.hpp"

namespace kestrune::config {

std::string game_site_host() {
    auto origin = url::Url::parse(kGameSiteOrigin);
    if (!origin) {
        std::fprintf(stderr, "kestrune: the built-in game site origin does not parse\n");
        std::abort();
    }
    return origin->host();
}

std::string update_endpoint() {
    return std::string(kPortalOrigin) + std::string(kUpdateManifestPath);
}

}  // namespace kestrune::config
