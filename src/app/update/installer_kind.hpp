// How this copy of the launcher was packaged. The packaging step rewrites a fixed 27-character
// marker inside the executable in place; the running program reads it back.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::app::update {

enum class InstallerKind { Unknown, Nsis, Msi, Deb, Rpm, AppImage };
enum class OperatingSystem { Windows, Linux };

// The marker: this prefix, then the kind's name padded with '_' to 27 characters in all
// ("KESTRUNE_BUNDLE:unknown____" as built).
inline constexpr std::string_view kKindMarkerPrefix = "KESTRUNE_BUNDLE:";
inline constexpr std::size_t kKindMarkerSize = 27;

// "nsis", "msi", "deb", "rpm", "appimage"; "unknown".
std::string_view kind_name(InstallerKind kind);

// The kind a marker names, when `os` packages that kind (nsis and msi on Windows; deb, rpm and
// appimage on Linux); anything else, a damaged marker included, is Unknown.
InstallerKind kind_from_marker(std::string_view marker, OperatingSystem os);

// The marker text for `kind` (27 characters).
std::string kind_marker(InstallerKind kind);

// The package manager that updates a copy packaged as `kind`, as the launcher page names it to
// the player ("apt"), when the system's package manager installed it (deb, rpm); such a copy
// never updates itself. Nothing for the other kinds.
std::optional<std::string_view> package_manager(InstallerKind kind);

// The kind of the running executable, from its own marker.
InstallerKind running_installer_kind(OperatingSystem os);

// For the packaging step: rewrites the one marker in an executable's bytes to name `kind`.
// Fails when there is no marker or more than one.
std::expected<void, std::string> rewrite_kind_marker(std::string& executable, InstallerKind kind);

}  // namespace kestrune::app::update
