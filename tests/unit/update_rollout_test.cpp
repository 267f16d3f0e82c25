// Release safety in the manifest: reading `rollout` and `minimum_version` strictly, each
// computer's place in a rollout, and whether a release reaches this copy.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <vector>

#include "app/update/manifest.hpp"
#include "app/update/rollout.hpp"

namespace kestrune::app::update {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// 2027-01-04T12:00:00Z.
constexpr Instant kNoonJan4{std::chrono::sys_days{std::chrono::year(2027) / 1 / 4} + 12h};

// The first literal leaves the outer object open and the final "}" closes it, so `members` lands
// beside `version` and `platforms`. The comma is added only when there is something to follow it:
// empty `members` gives {"version":"1.1.0","platforms":{}}, which is still valid JSON. Callers
// pass bare members without surrounding braces.
std::string manifest_with(std::string_view members) {
    return R"({"version":"1.1.0","platforms":{})" + std::string(members.empty() ? "" : ",") +
           std::string(members) + "}";
}

TEST(UpdateRollout, ReadsTheReleaseSafetyMembersStrictly) {
    // An error row leaves `rollout` and `minimum` as {}, and the loop never looks at them. The
    // accepted rows cover both ends of `hours`, 0 and 8760, and the refused ones the neighbours -1
    // and 8761. 18446744073709551615 is 2^64 - 1, which would turn into -1 if it were forced into
    // a signed 64-bit integer. 09:00 at offset -03:00 is the same instant as 12:00Z, so that row
    // expects kNoonJan4 too.
    const struct {
        std::string_view members;
        std::optional<Rollout> rollout;
        // The text expected after parsing, not as written in the manifest: "v1.0.2" is expected
        // back as "1.0.2", while the pre-release and build parts of "1.0.2-rc.1+7" stay.
        std::optional<std::string_view> minimum;
        std::string_view error;  // empty: the manifest is valid
    } cases[] = {
        {"", std::nullopt, std::nullopt, ""},
        {R"("rollout":null,"minimum_version":null)", std::nullopt, std::nullopt, ""},
        {R"("rollout":{"start":"2027-01-04T12:00:00Z","hours":48})", Rollout{kNoonJan4, 48h, false},
         std::nullopt, ""},
        {R"("rollout":{"start":"2027-01-04T09:00:00-03:00","hours":0,"paused":true})",
         Rollout{kNoonJan4, 0h, true}, std::nullopt, ""},
        {R"("rollout":{"start":"2027-01-04T12:00:00.250Z","hours":8760,"paused":null})",
         Rollout{kNoonJan4 + 250ms, 8760h, false}, std::nullopt, ""},
        {R"("minimum_version":"v1.0.2")", std::nullopt, "1.0.2", ""},
        {R"("minimum_version":"1.0.2-rc.1+7","rollout":{"hours":1,"start":"2027-01-04T12:00:00Z"})",
         Rollout{kNoonJan4, 1h, false}, "1.0.2-rc.1+7", ""},

        {R"("rollout":"2027-01-04T12:00:00Z")",
         {},
         {},
         "invalid value for `rollout`: expected an object"},
        {R"("rollout":[])", {}, {}, "invalid value for `rollout`: expected an object"},
        {R"("rollout":{"hours":48})",
         {},
         {},
         "invalid value for `rollout`: the `start` member was not set"},
        {R"("rollout":{"start":"2027-01-04T12:00:00Z"})",
         {},
         {},
         "invalid value for `rollout`: the `hours` member was not set"},
        {R"("rollout":{"start":1799064000,"hours":48})",
         {},
         {},
         "invalid value for `rollout`: `start` expected a string"},
        {R"("rollout":{"start":"2027-01-04 12:00:00Z","hours":48})",
         {},
         {},
         "invalid value for `rollout`: `start`: a character literal (T) was not found"},
        {R"("rollout":{"start":"2027-02-30T12:00:00Z","hours":48})",
         {},
         {},
         "invalid value for `rollout`: `start`: the 'day' component is out of range"},
        {R"("rollout":{"start":"2027-01-04T12:00:00Z","hours":-1})",
         {},
         {},
         "invalid value for `rollout`: `hours` expected a whole number from 0 to 8760"},
        {R"("rollout":{"start":"2027-01-04T12:00:00Z","hours":8761})",
         {},
         {},
         "invalid value for `rollout`: `hours` expected a whole number from 0 to 8760"},
        {R"("rollout":{"start":"2027-01-04T12:00:00Z","hours":18446744073709551615})",
         {},
         {},
         "invalid value for `rollout`: `hours` expected a whole number from 0 to 8760"},
        {R"("rollout":{"start":"2027-01-04T12:00:00Z","hours":1.5})",
         {},
         {},
         "invalid value for `rollout`: `hours` expected a whole number from 0 to 8760"},
        {R"("rollout":{"start":"2027-01-04T12:00:00Z","hours":"48"})",
         {},
         {},
         "invalid value for `rollout`: `hours` expected a whole number from 0 to 8760"},
        {R"("rollout":{"start":"2027-01-04T12:00:00Z","hours":true})",
         {},
         {},
         "invalid value for `rollout`: `hours` expected a whole number from 0 to 8760"},
        {R"("rollout":{"start":"2027-01-04T12:00:00Z","hours":48,"paused":"yes"})",
         {},
         {},
         "invalid value for `rollout`: `paused` expected true or false"},
        {R"("rollout":{"start":"2027-01-04T12:00:00Z","hours":48,"pasued":true})",
         {},
         {},
         "invalid value for `rollout`: unknown member `pasued`"},
        {R"("minimum_version":102)",
         {},
         {},
         "invalid value for `minimum_version`: expected a string"},
        {R"("minimum_version":"1.0")",
         {},
         {},
         "invalid value for `minimum_version`: unexpected end of input while parsing patch "
         "version number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.members);
        // json::parse throws on malformed text, so a row must be well-formed JSON. What is under
        // test is how read_manifest judges its members.
        const auto manifest = read_manifest(json::parse(manifest_with(c.members)));
        if (!c.error.empty()) {
            ASSERT_FALSE(manifest.has_value());
            // The whole message is compared, so rewording an error in the reader means changing
            // its row here as well.
            EXPECT_EQ(manifest.error(), c.error);
            continue;
        }
        // Fatal, because the lines below dereference the manifest. On failure the reader's own
        // error is printed.
        ASSERT_TRUE(manifest.has_value()) << manifest.error();
        EXPECT_EQ(manifest->rollout, c.rollout);
        EXPECT_EQ(manifest->minimum_version.has_value(), c.minimum.has_value());
        if (c.minimum) {
            EXPECT_EQ(manifest->minimum_version->text(), *c.minimum);
        }
    }
}

// The flat form checks its package after these members: their errors come first, as the
// `pub_date` error does.
TEST(UpdateRollout, AMalformedMemberFailsTheFlatFormToo) {
    // Here `url` and `signature` stand at the top level and there is no `platforms`. The empty
    // `rollout` lacks both required members, and the expected error names `start`, so `start` has
    // to be checked before `hours`.
    const auto manifest = read_manifest(json::parse(
        R"({"version":"1.1.0","url":"https://x.test/a.exe","signature":"s","rollout":{}})"));
    ASSERT_FALSE(manifest.has_value());
    EXPECT_EQ(manifest.error(), "invalid value for `rollout`: the `start` member was not set");
}

// Dereferences the result unchecked, so pass only text that parse_version accepts.
Version version(std::string_view text) {
    return *parse_version(text);
}

// Identifiers shaped like /etc/machine-id (32 hex digits), made from a counter: neighbours that
// differ in one digit are what a weak hash would bunch together.
std::vector<std::string> machine_ids(int count) {
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) {
        // 8 fixed characters, 24 zero-padded hex digits and the terminating null make exactly 33.
        // With i = 255 the text is "5f3c0a9e", 22 zeros and "ff".
        char text[33];
        std::snprintf(text, sizeof text, "5f3c0a9e%024x", i);
        ids.emplace_back(text);
    }
    return ids;
}

TEST(UpdateRollout, PlacesSpreadEvenlyStayPutAndDifferBetweenReleases) {
    // The identifiers come from a counter and not from a random source, so the counts checked
    // below are the same on each run and a failure can be repeated.
    const auto ids = machine_ids(10'000);
    const Version first = version("1.1.0");
    const Version second = version("1.2.0");
    std::vector<int> tenths(10, 0);
    std::vector<double> places_first;
    std::vector<double> places_second;
    for (const std::string& id : ids) {
        const double place = rollout_place(id, first);
        // Both bounds are fatal because the place becomes an index just below: a place of 1.0
        // would give 10, one past the end of `tenths`.
        ASSERT_GE(place, 0.0);
        ASSERT_LT(place, 1.0);
        // Truncation picks the bucket: a place of 0.37 becomes 3.7 and counts in bucket 3.
        ++tenths[static_cast<std::size_t>(place * 10)];
        places_first.push_back(place);
        places_second.push_back(rollout_place(id, second));
    }
    // Each tenth of the range holds 10 % ± 1 % of the computers.
    for (std::size_t tenth = 0; tenth < tenths.size(); ++tenth) {
        SCOPED_TRACE(tenth);
        // The expected count is 10,000 / 10 = 1000. For independent uniform places its standard
        // deviation is sqrt(10,000 * 0.1 * 0.9) = 30, so a margin of 100 is a little over three of
        // them.
        EXPECT_GE(tenths[tenth], 900);
        EXPECT_LE(tenths[tenth], 1100);
    }

    // The same computer has the same place for one release at every start (a leading "v" in the
    // manifest changes nothing)...
    EXPECT_EQ(rollout_place(ids[7], first), rollout_place(std::string(ids[7]), version("1.1.0")));
    EXPECT_EQ(places_first[7], rollout_place(ids[7], *parse_version(without_v_prefix("v1.1.0"))));
    // ...and the first to receive one release are not the first to receive the next: no
    // correlation between the two places (five standard errors), and of the first tenth for one
    // release about a tenth is in the first tenth for the other.
    const auto mean = [](const std::vector<double>& values) {
        double sum = 0;
        for (double value : values)
            sum += value;
        return sum / static_cast<double>(values.size());
    };
    const double mean_first = mean(places_first);
    const double mean_second = mean(places_second);
    // Sums, not averages: dividing each by the number of computers would cancel out in the
    // correlation below.
    double covariance = 0, spread_first = 0, spread_second = 0;
    int early_in_both = 0, early_in_first = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const double a = places_first[i] - mean_first;
        const double b = places_second[i] - mean_second;
        covariance += a * b;
        spread_first += a * a;
        spread_second += b * b;
        // The first tenth for the first release is the base group. Those also early for the second
        // are counted within it, so the two counters can be compared as a share.
        if (places_first[i] < 0.1) {
            ++early_in_first;
            if (places_second[i] < 0.1) ++early_in_both;
        }
    }
    // This is the Pearson correlation. For 10,000 independent pairs its standard error is about 1
    // / sqrt(10,000) = 0.01, hence 0.05 for five of them. The absolute value also catches places
    // that run in opposite order.
    EXPECT_LT(std::abs(covariance / std::sqrt(spread_first * spread_second)), 0.05);
    // Accepts a share from 5 % to 15 % around the expected 10 %. With 1000 early computers the
    // integer arithmetic gives bounds of 50 and 150.
    EXPECT_GE(early_in_both, early_in_first / 20);
    EXPECT_LE(early_in_both, early_in_first * 3 / 20);
}

TEST(UpdateRollout, ARolloutTimeIsStartPlusPlaceTimesDuration) {
    const Rollout ten_hours{kNoonJan4, 10h, false};
    // Place 0 is due at the start itself. The others scale the duration: 0.25 of 10 h is 2 h 30
    // min.
    EXPECT_EQ(rollout_time(ten_hours, 0.0), kNoonJan4);
    EXPECT_EQ(rollout_time(ten_hours, 0.5), kNoonJan4 + 5h);
    EXPECT_EQ(rollout_time(ten_hours, 0.25), kNoonJan4 + 2h + 30min);
    // The last place comes just before the end, and a rollout of no hours reaches all at once.
    EXPECT_EQ(rollout_time(ten_hours, kLastPlace), kNoonJan4 + 10h - 1ms);
    EXPECT_EQ(rollout_time(Rollout{kNoonJan4, 0h, false}, kLastPlace), kNoonJan4);
    // A missing identifier and an empty one both get the last place, so a computer that cannot be
    // placed waits until the rollout is about to end instead of joining its first wave.
    EXPECT_EQ(rollout_place(std::nullopt, version("1.1.0")), kLastPlace);
    EXPECT_EQ(rollout_place("", version("1.1.0")), kLastPlace);
}

TEST(UpdateRollout, DecidesWhetherTheReleaseReachesThisCopy) {
    const std::string id = "0123456789abcdef0123456789abcdef";
    const Version release = version("1.1.0");
    const Rollout staged{kNoonJan4, 48h, false};
    const Rollout paused{kNoonJan4, 48h, true};
    // Taken from the functions under test, so the table can probe both sides of the boundary
    // without a hard-coded place for this identifier.
    const Instant own_time = rollout_time(staged, rollout_place(id, release));
    const Instant last_time = kNoonJan4 + 48h - 1ms;
    // Not at either end, so that "too early" and "in time" are both real instants.
    ASSERT_GT(own_time, kNoonJan4 + 1s);
    ASSERT_LT(own_time, last_time);

    // The rows also fix the precedence. A copy older than the minimum gets the release even before
    // the start or while paused; after that a pause holds it back, and only then does the
    // computer's place count. The minimum is compared strictly: 1.0.2 is not older than 1.0.2, but
    // 1.0.2-rc.1 is, since a pre-release sorts before its release.
    const struct {
        std::string_view name;
        std::optional<Rollout> rollout;
        std::optional<std::string_view> minimum;
        std::string_view current;
        Instant now;
        bool readable;  // whether the identifier can be read
        bool reaches;
        // False where the answer follows without the place: no rollout, a paused one, or a copy
        // below the minimum.
        bool reads_identifier;
    } cases[] = {
        {"no rollout", std::nullopt, std::nullopt, "1.0.3", kNoonJan4 - 24h, true, true, false},
        {"at its time", staged, std::nullopt, "1.0.3", own_time, true, true, true},
        {"a second before", staged, std::nullopt, "1.0.3", own_time - 1s, true, false, true},
        {"a millisecond before", staged, std::nullopt, "1.0.3", own_time - 1ms, true, false, true},
        {"before the start", staged, std::nullopt, "1.0.3", kNoonJan4 - 1h, true, false, true},
        {"paused, long after the end", paused, std::nullopt, "1.0.3", kNoonJan4 + 480h, true, false,
         false},
        {"unreadable identifier, a second before the end", staged, std::nullopt, "1.0.3",
         kNoonJan4 + 48h - 1s, false, false, true},
        {"unreadable identifier, at the end", staged, std::nullopt, "1.0.3", kNoonJan4 + 48h, false,
         true, true},
        {"older than the minimum, before the start", staged, "1.0.2", "1.0.1", kNoonJan4 - 1h, true,
         true, false},
        {"older than the minimum, paused", paused, "1.0.2", "1.0.1", kNoonJan4, true, true, false},
        {"older than the minimum by pre-release", paused, "1.0.2", "1.0.2-rc.1", kNoonJan4, true,
         true, false},
        {"at the minimum: the rollout decides", staged, "1.0.2", "1.0.2", own_time - 1s, true,
         false, true},
        {"newer than the minimum: the rollout decides", paused, "1.0.2", "1.0.3", own_time, true,
         false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int reads = 0;
        // Captures by reference, so `reads` counts the calls made during this row and `c.readable`
        // decides whether there is an identifier to return.
        const MachineIdentifierSource source = [&]() -> std::optional<std::string> {
            ++reads;
            if (!c.readable) return std::nullopt;
            return id;
        };
        const std::optional<Version> minimum =
            c.minimum ? std::optional(version(*c.minimum)) : std::nullopt;
        EXPECT_EQ(release_reaches_this_copy(c.rollout, minimum, release, version(c.current), c.now,
                                            source),
                  c.reaches);
        // Checks for exactly one read or none, so a second read fails as well as a needless one.
        EXPECT_EQ(reads, c.reads_identifier ? 1 : 0);
    }
    // No source at all is an unreadable identifier, never a failure.
    EXPECT_FALSE(release_reaches_this_copy(staged, std::nullopt, release, version("1.0.3"),
                                           last_time - 1ms, nullptr));
    // Together with the check above this pins the moment to the millisecond: without an identifier
    // the release arrives at 48 h - 1 ms after the start, not one millisecond earlier.
    EXPECT_TRUE(release_reaches_this_copy(staged, std::nullopt, release, version("1.0.3"),
                                          last_time, nullptr));
}

}  // namespace
}  // namespace kestrune::app::update
