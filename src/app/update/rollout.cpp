#include "app/update/rollout.hpp"

#include "app/update/rfc3339.hpp"

namespace kestrune::app::update {
namespace {

using nlohmann::json;

std::unexpected<std::string> invalid(std::string_view field, std::string_view reason) {
    return std::unexpected("invalid value for `" + std::string(field) +
                           "`: " + std::string(reason));
}

std::unexpected<std::string> invalid_rollout(std::string_view reason) {
    return invalid("rollout", reason);
}

}  // namespace

std::expected<std::optional<Rollout>, std::string> read_rollout(const json& manifest) {
    const auto member = manifest.find("rollout");
    if (member == manifest.end() || member->is_null()) return std::nullopt;
    if (!member->is_object()) return invalid_rollout("expected an object");
    // A misspelt member would otherwise be dropped in silence: a "pasued": true that does not
    // pause is worse than a manifest that fails its check.
    for (const auto& [name, value] : member->items()) {
        if (name != "start" && name != "hours" && name != "paused") {
            return invalid_rollout("unknown member `" + name + "`");
        }
    }
    Rollout rollout;

    const auto start = member->find("start");
    if (start == member->end() || start->is_null()) {
        return invalid_rollout("the `start` member was not set");
    }
    if (!start->is_string()) return invalid_rollout("`start` expected a string");
    const auto date = parse_rfc3339(start->get_ref<const std::string&>());
    if (!date) return invalid_rollout("`start`: " + date.error());
    rollout.start = utc_instant(*date);

    const auto hours = member->find("hours");
    if (hours == member->end() || hours->is_null()) {
        return invalid_rollout("the `hours` member was not set");
    }
    const std::string hours_range =
        "`hours` expected a whole number from 0 to " + std::to_string(kMaxRolloutDuration.count());
    // Fractions, strings and booleans are refused with the numbers out of range.
    if (!hours->is_number_integer()) return invalid_rollout(hours_range);
    if (hours->is_number_unsigned()) {
        if (hours->get<std::uint64_t>() > static_cast<std::uint64_t>(kMaxRolloutDuration.count())) {
            return invalid_rollout(hours_range);
        }
    } else if (const auto count = hours->get<std::int64_t>();
               count < 0 || count > kMaxRolloutDuration.count()) {
        return invalid_rollout(hours_range);
    }
    rollout.duration = std::chrono::hours(hours->get<std::int64_t>());

    if (const auto paused = member->find("paused"); paused != member->end() && !paused->is_null()) {
        if (!paused->is_boolean()) return invalid_rollout("`paused` expected true or false");
        rollout.paused = paused->get<bool>();
    }
    return rollout;
}

std::expected<std::optional<Version>, std::string> read_minimum_version(const json& manifest) {
    const auto member = manifest.find("minimum_version");
    if (member == manifest.end() || member->is_null()) return std::nullopt;
    if (!member->is_string()) return invalid("minimum_version", "expected a string");
    auto version = parse_version(without_v_prefix(member->get_ref<const std::string&>()));
    if (!version) return invalid("minimum_version", version.error());
    return std::move(*version);
}

}  // namespace kestrune::app::update
