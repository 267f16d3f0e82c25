/*
 * Reads the staging rules of an update manifest and decides whether this copy takes a release now.
 * read_rollout and read_minimum_version turn JSON into checked values, with absent and null both
 * meaning no rule. release_reaches_this_copy then applies them in order: the minimum version, the
 * lack of a rollout, the pause, and last the time. For that time, rollout_place hashes the
 * computer's identifier with the version into a fraction, and rollout_time turns the fraction into
 * an instant.
 */
#include "app/update/rollout.hpp"

#include <sodium.h>

#include <cmath>
#include <cstdint>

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
    // A non-negative number parsed from text is held unsigned, so it is compared as unsigned
    // before any conversion: 18446744073709551615 would turn into -1 as a signed value. Past these
    // checks the count is 0 to 8760 and fits the signed read below.
    if (hours->is_number_unsigned()) {
        if (hours->get<std::uint64_t>() > static_cast<std::uint64_t>(kMaxRolloutDuration.count())) {
            return invalid_rollout(hours_range);
        }
    } else if (const auto count = hours->get<std::int64_t>();
               count < 0 || count > kMaxRolloutDuration.count()) {
        return invalid_rollout(hours_range);
    }
    rollout.duration = std::chrono::hours(hours->get<std::int64_t>());

    // Unlike the other two members, `paused` may be missing or null, and then stays false.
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

double rollout_place(std::optional<std::string_view> identifier, const Version& release) {
    // Hashing an empty identifier would give all such computers one arbitrary place together; they
    // go last instead, like those with none.
    if (!identifier || identifier->empty()) return kLastPlace;
    // The text is streamed into the hash, so no copy of it is made here. The zero bytes keep
    // ("ab", "c1.0.0") apart from ("a", "bc1.0.0").
    static constexpr std::string_view kDomain = "kestrune rollout place";
    // The version is part of the hash, so a copy that comes late for one release need not for the
    // next.
    const std::string version = release.text();
    unsigned char digest[crypto_generichash_BYTES_MIN];
    crypto_generichash_state state;
    const auto add = [&state](std::string_view bytes) {
        crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(bytes.data()),
                                  bytes.size());
    };
    crypto_generichash_init(&state, nullptr, 0, sizeof digest);
    add(kDomain);
    add(std::string_view("\0", 1));
    add(*identifier);
    add(std::string_view("\0", 1));
    add(version);
    crypto_generichash_final(&state, digest, sizeof digest);
    // The state has taken in the identifier, so it is wiped after use.
    sodium_memzero(&state, sizeof state);

    std::uint64_t bits = 0;
    // The first digest byte becomes the highest, whatever the machine's byte order: 80 (hex) and
    // seven zero bytes give 0.5 below.
    for (int i = 0; i < 8; ++i)
        bits = (bits << 8) | digest[i];
    // The top 53 bits, as many as a double holds exactly: a value in [0, 1).
    return static_cast<double>(bits >> 11) * 0x1p-53;
}

Instant rollout_time(const Rollout& rollout, double place) {
    const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(rollout.duration);
    // 48 hours at place 0.25 is 172800000 ms × 0.25 = 43200000 ms, so 12 hours after the start. A
    // duration of 0 gives the start for every place.
    const auto offset =
        static_cast<std::int64_t>(std::floor(place * static_cast<double>(span.count())));
    return rollout.start + std::chrono::milliseconds(offset);
}

bool release_reaches_this_copy(const std::optional<Rollout>& rollout,
                               const std::optional<Version>& minimum_version,
                               const Version& release, const Version& current, Instant now,
                               const MachineIdentifierSource& identifier) {
    // Comes before the pause, so copies below the minimum still get a paused release. A copy
    // exactly at the minimum waits its turn like the others.
    if (minimum_version && current < *minimum_version) return true;
    if (!rollout) return true;
    if (rollout->paused) return false;
    std::optional<std::string> text = identifier ? identifier() : std::nullopt;
    const double place = rollout_place(text, release);
    // Wiped only after rollout_place has read it, since that works on a view of this same text.
    if (text) sodium_memzero(text->data(), text->size());
    return now >= rollout_time(*rollout, place);
}

}  // namespace kestrune::app::update
