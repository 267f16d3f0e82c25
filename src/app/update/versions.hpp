// Semantic Versioning 2.0.0: the strict parser and the order the updater compares releases by.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::app::update {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;  // dot-separated identifiers after "-"
    std::vector<std::string> build;        // dot-separated identifiers after "+"

    // The canonical text: "1.2.3-beta.1+build.5".
    std::string text() const;

    // Precedence as Semantic Versioning 2.0.0 defines it; when that finds two versions equal,
    // their build metadata decides (none first, then identifier by identifier like pre-release
    // identifiers), so that only identical versions compare equal.
    friend std::strong_ordering operator<=>(const Version& a, const Version& b);
    friend bool operator==(const Version& a, const Version& b) = default;
};

// The text without any leading "v" characters ("v1.2.0" and "vv1.2.0" give "1.2.0").
std::string_view without_v_prefix(std::string_view text);

// The whole text as one version, strictly: no leading zeros in numbers or numeric pre-release
// identifiers, no empty identifiers, no whitespace. The error describes the first fault.
std::expected<Version, std::string> parse_version(std::string_view text);

}  // namespace kestrune::app::update
