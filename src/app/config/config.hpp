// The launcher's whole configuration, compiled in: nothing is read from files, the environment
// or the command line.
#pragma once

#include <string>
#include <string_view>

#include "app/config/build_config.hpp"

namespace kestrune::config {

inline constexpr std::string_view kProductName = "Kestrune";
inline constexpr std::string_view kVersion = "1.0.3";
inline constexpr std::string_view kDescription =
    "Kestrune para Windows: el launcher y el juego en su propia ventana";
// Names the per-user folders (settings, web data, cache).
inline constexpr std::string_view kIdentifier = "ar.kestrune.launcher";

// The maker's two origins (scheme, host and, in development builds, port).
inline constexpr std::string_view kGameSiteOrigin = build::kGameSiteOrigin;
inline constexpr std::string_view kPortalOrigin = build::kPortalOrigin;
inline constexpr std::string_view kChatInvitation = build::kChatInvitation;

// The launcher page's origin, served from the embedded assets.
inline constexpr std::string_view kAppScheme = "kestrune";
inline constexpr std::string_view kAppOrigin = "kestrune://localhost";
// The page bridge's transport: POST ipc://localhost/<command>.
inline constexpr std::string_view kBridgeScheme = "ipc";

// Policy of the launcher page: its own files, data: images, and the bridge; nothing else.
inline constexpr std::string_view kSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self'; font-src 'self'; "
    "script-src 'self'; connect-src ipc:";

struct LauncherWindow {
    static constexpr std::string_view kLabel = "launcher";
    static constexpr std::string_view kTitle = kProductName;
    static constexpr std::string_view kPage = "index.html";
    static constexpr int kWidth = 1000;
    static constexpr int kHeight = 620;
};

// The updater's section.
inline constexpr std::string_view kUpdateManifestPath = "/descargas/windows/latest.json";
inline constexpr std::string_view kUpdateInstallMode = "quiet";

std::string game_site_host();
std::string update_endpoint();

}  // namespace kestrune::config
