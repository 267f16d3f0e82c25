// Release safety in the update manifest: a release that reaches the copies in the field in
// stages over some hours (and can be paused), and the oldest version the studio still supports,
// whose older copies take the release at once. Each copy finds its own place in the stages from
// a hash of its computer's identifier and the release's version; nothing leaves the computer.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/update/versions.hpp"

namespace kestrune::app::update {

using Instant = std::chrono::sys_time<std::chrono::milliseconds>;

// The longest a rollout may last: a year. More is a mistake in the manifest.
inline constexpr std::chrono::hours kMaxRolloutDuration{24 * 365};

// The manifest's `rollout`: {"start": RFC 3339, "hours": whole hours, "paused": optional bool}.
struct Rollout {
    Instant start;
    std::chrono::hours duration{0};
    bool paused = false;
    friend bool operator==(const Rollout&, const Rollout&) = default;
};

// The `rollout` member of a manifest object; none when it is absent or null. Error: "invalid
// value for `rollout`: <reason>" (wrong types, a missing or unknown member, a start that is not
// RFC 3339, hours that are not a whole number from 0 to a year's).
std::expected<std::optional<Rollout>, std::string> read_rollout(const nlohmann::json& manifest);

// The `minimum_version` member; none when it is absent or null. Leading "v"s are removed as
// from `version`. Error: "invalid value for `minimum_version`: <reason>".
std::expected<std::optional<Version>, std::string> read_minimum_version(
    const nlohmann::json& manifest);

// Reads this computer's identifier (none when it cannot be read). The text is only hashed: it is
// never kept, sent, logged or shown.
using MachineIdentifierSource = std::function<std::optional<std::string>()>;

// The place of a computer whose identifier cannot be read: the last group, just below 1.
inline constexpr double kLastPlace = 1.0 - 0x1p-53;

// This computer's place among all copies for one release, in [0, 1): a hash of the identifier
// and the release's version, the same at every start, unrelated between releases. No
// identifier: kLastPlace.
double rollout_place(std::optional<std::string_view> identifier, const Version& release);

// When a copy at `place` takes the release: start + place × duration, to the millisecond below.
Instant rollout_time(const Rollout& rollout, double place);

// Whether this copy (`current`) takes `release` at `now`: at once when it is older than the
// minimum version, whatever the rollout says; otherwise once `now` reaches its rollout time and
// the rollout is not paused; always without a rollout. The identifier is read only when the
// rollout decides.
bool release_reaches_this_copy(const std::optional<Rollout>& rollout,
                               const std::optional<Version>& minimum_version,
                               const Version& release, const Version& current, Instant now,
                               const MachineIdentifierSource& identifier);

}  // namespace kestrune::app::update
