// Release safety in the manifest: reading `rollout` and `minimum_version` strictly.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/update/manifest.hpp"
#include "app/update/rollout.hpp"

namespace kestrune::app::update {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// 2027-01-04T12:00:00Z.
constexpr Instant kNoonJan4{std::chrono::sys_days{std::chrono::year(2027) / 1 / 4} + 12h};

std::string manifest_with(std::string_view members) {
    return R"({"version":"1.1.0","platforms":{})" + std::string(members.empty() ? "" : ",") +
           std::string(members) + "}";
}

TEST(UpdateRollout, ReadsTheReleaseSafetyMembersStrictly) {
    const struct {
        std::string_view members;
        std::optional<Rollout> rollout;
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
        const auto manifest = read_manifest(json::parse(manifest_with(c.members)));
        if (!c.error.empty()) {
            ASSERT_FALSE(manifest.has_value());
            EXPECT_EQ(manifest.error(), c.error);
            continue;
        }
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
    const auto manifest = read_manifest(json::parse(
        R"({"version":"1.1.0","url":"https://x.test/a.exe","signature":"s","rollout":{}})"));
    ASSERT_FALSE(manifest.has_value());
    EXPECT_EQ(manifest.error(), "invalid value for `rollout`: the `start` member was not set");
}

}  // namespace
}  // namespace kestrune::app::update
