/*
 * Ties each installer kind to a name and an operating system in one table, and carries a kind in
 * and out of the fixed-size marker inside the executable. The packaging side passes kind_marker's
 * text to rewrite_kind_marker, which patches a file's bytes; the running side copies its own
 * marker out and gives it to kind_from_marker. Both check the field with is_field, so a marker
 * that can be patched is also one that can be read.
 */
#include "app/update/installer_kind.hpp"

#include <array>

namespace kestrune::app::update {
namespace {

struct Named {
    InstallerKind kind;
    std::string_view name;
    OperatingSystem os;
};

// Unknown has no row, so is_field and kind_name deal with "unknown" themselves. A new kind's name
// must fit in 11 characters and hold no '_', which ends the name in a marker.
constexpr std::array<Named, 5> kKinds{{
    {InstallerKind::Nsis, "nsis", OperatingSystem::Windows},
    {InstallerKind::Msi, "msi", OperatingSystem::Windows},
    {InstallerKind::Deb, "deb", OperatingSystem::Linux},
    {InstallerKind::Rpm, "rpm", OperatingSystem::Linux},
    {InstallerKind::AppImage, "appimage", OperatingSystem::Linux},
}};

// 27 characters less the prefix's 16 leave 11: "appimage" is followed by three '_'.
constexpr std::size_t kFieldSize = kKindMarkerSize - kKindMarkerPrefix.size();

// A valid marker field: a kind's name (or "unknown") then '_' up to the field's end.
bool is_field(std::string_view field) {
    if (field.size() != kFieldSize) return false;
    const auto end = field.find('_');
    const std::string_view name = field.substr(0, end);
    // "deb________" passes; "deb_x______" does not, as something other than padding follows the
    // first '_'.
    if (end != std::string_view::npos &&
        field.find_first_not_of('_', end) != std::string_view::npos) {
        return false;
    }
    if (name == "unknown") return true;
    for (const Named& known : kKinds) {
        if (known.name == name) return true;
    }
    return false;
}

}  // namespace

std::optional<std::string_view> package_manager(InstallerKind kind) {
    if (kind == InstallerKind::Deb) return "apt";
    if (kind == InstallerKind::Rpm) return "el gestor de paquetes del sistema";
    return std::nullopt;
}

// The marker as built. volatile and used: the compiler must neither fold the read below into a
// constant nor drop the bytes the packaging step rewrites.
[[gnu::used]] volatile const char kInstallerKindMarker[kKindMarkerSize + 1] =
    "KESTRUNE_BUNDLE:unknown____";
static_assert(sizeof kInstallerKindMarker == kKindMarkerSize + 1);

std::string_view kind_name(InstallerKind kind) {
    for (const Named& known : kKinds) {
        if (known.kind == kind) return known.name;
    }
    return "unknown";
}

InstallerKind kind_from_marker(std::string_view marker, OperatingSystem os) {
    if (marker.size() != kKindMarkerSize || !marker.starts_with(kKindMarkerPrefix)) {
        return InstallerKind::Unknown;
    }
    const std::string_view field = marker.substr(kKindMarkerPrefix.size());
    if (!is_field(field)) return InstallerKind::Unknown;
    const std::string_view name = field.substr(0, field.find('_'));
    for (const Named& known : kKinds) {
        // A "deb" marker read on Windows matches no row on both counts and ends as Unknown.
        if (known.name == name && known.os == os) return known.kind;
    }
    return InstallerKind::Unknown;
}

std::string kind_marker(InstallerKind kind) {
    std::string marker(kKindMarkerPrefix);
    marker += kind_name(kind);
    marker.resize(kKindMarkerSize, '_');
    return marker;
}

InstallerKind running_installer_kind(OperatingSystem os) {
    std::string marker(kKindMarkerSize, '\0');
    // Copied byte by byte because a string_view cannot look at a volatile array.
    for (std::size_t i = 0; i < kKindMarkerSize; ++i)
        marker[i] = kInstallerKindMarker[i];
    return kind_from_marker(marker, os);
}

std::expected<void, std::string> rewrite_kind_marker(std::string& executable, InstallerKind kind) {
    std::size_t found = std::string::npos;
    for (std::size_t at = executable.find(kKindMarkerPrefix); at != std::string::npos;
         at = executable.find(kKindMarkerPrefix, at + 1)) {
        // Matches come in ascending order, so no later one could fit either.
        if (at + kKindMarkerSize > executable.size()) break;
        // A prefix without a valid field after it is not counted, such as the search constant's
        // own text. A field naming any known kind is, so a marked executable can be marked again.
        if (!is_field(
                std::string_view(executable).substr(at + kKindMarkerPrefix.size(), kFieldSize))) {
            continue;
        }
        if (found != std::string::npos) {
            return std::unexpected(std::string("the executable has more than one kind marker"));
        }
        found = at;
    }
    if (found == std::string::npos) {
        return std::unexpected(std::string("the executable has no kind marker"));
    }
    // Both texts are 27 characters, so no other byte of the executable moves.
    executable.replace(found, kKindMarkerSize, kind_marker(kind));
    return {};
}

}  // namespace kestrune::app::update
