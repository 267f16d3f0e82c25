// What the player is told when Kestrune cannot start. No window of the launcher exists then, so
// each backend shows it in a message window of the system's own, besides the standard-error
// line and the failure status.
#pragma once

#include <cstdlib>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace kestrune::shell {

inline constexpr std::string_view kStartupFailureTitle = "Kestrune";
inline constexpr std::string_view kStartupFailureHeading = "No se pudo abrir Kestrune.";
inline constexpr std::string_view kCloseButton = "Cerrar";

// Scripts and tests that read the failure from standard error set it to 1: no window then.
inline constexpr const char* kNoDialogVariable = "KESTRUNE_SIN_DIALOGO";

// Hands an address to the system (its browser for https). Error: the system's text.
using AddressOpener = std::function<std::expected<void, std::string>(const std::string& address)>;

inline bool startup_dialog_wanted() {
    const char* value = std::getenv(kNoDialogVariable);
    return value == nullptr || std::string_view(value) != "1";
}

}  // namespace kestrune::shell
