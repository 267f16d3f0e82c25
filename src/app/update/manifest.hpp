// The update manifest the portal publishes (latest.json) and the choice of this computer's
// package in it.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/update/installer_kind.hpp"
#include "app/update/rollout.hpp"
#include "app/update/versions.hpp"

namespace kestrune::app::update {

// This computer, as platform keys name it: "windows"/"linux", "x86_64", and the installer kind.
struct Target {
    std::string os;
    std::string arch;
    InstallerKind kind = InstallerKind::Unknown;
};

// The keys looked up in `platforms`, in order: "<os>-<arch>-<kind>" (not for an unknown kind),
// then "<os>-<arch>".
std::vector<std::string> platform_keys(const Target& target);

struct Package {
    std::string url;
    std::string signature;  // base64 of a minisign signature file
    friend bool operator==(const Package&, const Package&) = default;
};

struct Manifest {
    Version version;  // leading "v"s removed before parsing
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;  // RFC 3339, checked
    // Release safety: the stages the release reaches the field in, and the oldest version still
    // supported (older copies take the release at once).
    std::optional<Rollout> rollout;
    std::optional<Version> minimum_version;
    // The `platforms` object when present (the top-level `url` and `signature` are then
    // ignored); otherwise the flat form's one package for every platform.
    std::optional<nlohmann::json> platforms;
    std::optional<Package> package;
    nlohmann::json raw;
};

// Reads a manifest document. Errors: "the `version` field was not set on the updater
// response", "invalid value for `pub_date`: <reason>" (and for `rollout` and `minimum_version`),
// the flat form's "the `url` field was not
// set on the updater response" (or `signature`), and type and version errors.
std::expected<Manifest, std::string> read_manifest(const nlohmann::json& document);

// The package for `keys`: the flat form's, or the first key whose `platforms` entry has both a
// `url` (an absolute URL) and a `signature`. Error: the keys tried, none found.
std::expected<Package, std::string> pick_package(const Manifest& manifest,
                                                 const std::vector<std::string>& keys);

}  // namespace kestrune::app::update
