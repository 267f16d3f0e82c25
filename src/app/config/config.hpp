// The launcher's whole configuration, compiled in: nothing is read from files, the environment
// or the command line.
#pragma once

#include <string>
#include <string_view>

#include "app/config/build_config.hpp"
#include "app/config/build_update.hpp"

namespace kestrune::config {

inline constexpr std::string_view kProductName = "Kestrune";
inline constexpr std::string_view kVersion = build::kVersion;
inline constexpr std::string_view kDescription =
    "Kestrune para Windows: el launcher y el juego en su propia ventana";
// Names the per-user folders (settings, web data, cache).
inline constexpr std::string_view kIdentifier = "ar.kestrune.launcher";

// The maker's two origins (scheme, host and, in development builds, port).
inline constexpr std::string_view kGameSiteOrigin = build::kGameSiteOrigin;
inline constexpr std::string_view kPortalOrigin = build::kPortalOrigin;
inline constexpr std::string_view kChatInvitation = build::kChatInvitation;

// The launcher page's files, served from the embedded assets. Requests reach the app's handler
// as kestrune://localhost/<path> on every platform; the page itself runs at the origin the
// window shell gives that scheme (kestrune://localhost on WebKitGTK, the virtual host
// http://kestrune.localhost on WebView2).
inline constexpr std::string_view kAppScheme = "kestrune";
inline constexpr std::string_view kAppSchemeAddress = "kestrune://localhost";
inline constexpr std::string_view kAppOrigin = build::kAppOrigin;

// Policy of the launcher page: its own files, data: images, and the bridge (POST
// ipc://localhost/<command>, or http://ipc.localhost/<command> on WebView2); nothing else.
inline constexpr std::string_view kSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self'; font-src 'self'; "
    "script-src 'self'; connect-src ipc: http://ipc.localhost";

// The web engine's switches, the same for every window: media may start without a gesture.
inline constexpr std::string_view kBrowserArguments =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection "
    "--autoplay-policy=no-user-gesture-required";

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
// Base64 of the minisign public key file of the maker's release key (key id FFBD2010F762C57E).
// Its secret half is kept off the repository by the release holder (README, Releases).
inline constexpr std::string_view kProductionUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRkZCRDIwMTBGNzYyQzU3RQpSV1IreFdMM0VDQzkv"
    "eUJlQ3BERDRxMFIyME5ONGZ3OXpDRmIzNXJ6Qm1XUC85ekFzbHhyOW1sdAo=";
// Packages must be signed with this key. The dev build trusts its own development key instead
// (cmake/update_keys.cmake).
inline constexpr std::string_view kUpdatePublicKey =
    build::kDevelopmentUpdates ? build::kDevelopmentUpdatePublicKey : kProductionUpdatePublicKey;
// The dev build's packages are stand-ins for Windows installers: it prints the installer's
// program and parameters instead of starting it.
inline constexpr bool kPrintInstallerInsteadOfStarting = build::kDevelopmentUpdates;

std::string game_site_host();
std::string update_endpoint();

}  // namespace kestrune::config
