// Semantic versions as the updater reads and orders them.
#include <gtest/gtest.h>

#include "app/update/versions.hpp"

namespace kestrune::app::update {
namespace {

// Runs the version parser, its ordering and the tag-prefix stripper over tables of strings. The
// parser must either give back the exact text it was given or refuse with a message, and the
// ordering is then checked on parsed values, so a parser fault shows up in both tests. The
// stripper works on plain text and is checked apart, since the parser itself refuses a leading
// "v".
TEST(UpdateVersions, ParsesStrictSemanticVersions) {
    const struct {
        std::string_view text;
        std::string_view canonical;  // empty: must be refused
    } cases[] = {
        {"1.0.3", "1.0.3"},
        {"0.0.0", "0.0.0"},
        {"1.0.4-beta.1", "1.0.4-beta.1"},
        {"1.0.0-alpha-1.x-y", "1.0.0-alpha-1.x-y"},
        {"1.0.0+build.007", "1.0.0+build.007"},
        {"1.0.0-rc.1+sha.5114f85", "1.0.0-rc.1+sha.5114f85"},
        {"18446744073709551615.0.0", "18446744073709551615.0.0"},
        {"", ""},
        {"1", ""},
        {"1.2", ""},
        {"1.2.3.4", ""},
        {"01.2.3", ""},
        {"1.02.3", ""},
        {"1.2.3-01", ""},  // numeric pre-release identifiers are canonical numbers
        {"1.2.3-", ""},
        {"1.2.3+", ""},
        {"1.2.3-a..b", ""},
        {"1.2.3-a_b", ""},
        {"v1.2.3", ""},  // the "v" is the caller's to remove
        {" 1.2.3", ""},
        {"1.2.3 ", ""},
        {"18446744073709551616.0.0", ""},
        {"1.-2.3", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_version(c.text);
        if (c.canonical.empty()) {
            // The streamed text is evaluated only when the assertion fails, which is when a value
            // exists to print. Reading it on a refused version would be undefined.
            ASSERT_FALSE(parsed.has_value()) << parsed->text();
            EXPECT_FALSE(parsed.error().empty());
        } else {
            ASSERT_TRUE(parsed.has_value()) << parsed.error();
            EXPECT_EQ(parsed->text(), c.canonical);
        }
    }
}

// In build metadata a number sorts below a word and a shorter list below its extension, so "+10"
// comes before "+a" and "+a" before "+a.1". "+10" and "+010" have the same value, and the leading
// zero decides.
TEST(UpdateVersions, OrdersByPrecedenceThenBuildMetadata) {
    // Each strictly below the next: Semantic Versioning 2.0.0's own example chain, numeric
    // identifiers beyond 64 bits, and build metadata breaking the tie of equal precedence.
    const std::string_view ascending[] = {
        "0.9.99",
        "1.0.0-alpha",
        "1.0.0-alpha.1",
        "1.0.0-alpha.beta",
        "1.0.0-beta",
        "1.0.0-beta.2",
        "1.0.0-beta.11",
        "1.0.0-rc.1",
        "1.0.0-rc.1.99999999999999999999",
        "1.0.0-rc.1.100000000000000000000",
        "1.0.0",
        "1.0.0+1",
        "1.0.0+2",
        "1.0.0+10",
        "1.0.0+010",
        "1.0.0+a",
        "1.0.0+a.1",
        "1.0.1",
        "1.1.0",
        "1.10.0",
        "2.0.0",
    };
    for (std::size_t i = 0; i < std::size(ascending); ++i) {
        for (std::size_t j = 0; j < std::size(ascending); ++j) {
            const auto a = parse_version(ascending[i]);
            const auto b = parse_version(ascending[j]);
            ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[j];
            // Comparing with the order of the indexes covers each pair both ways round, and the
            // diagonal checks that a version equals itself. The 21 entries give 441 comparisons.
            EXPECT_EQ(*a <=> *b, i <=> j) << ascending[i] << " vs " << ascending[j];
        }
    }
}

// Every leading lower-case "v" goes, so "vv1.2.0" gives "1.2.0", while a capital "V" or a later
// "v" stays. A lone "v" leaves the empty string, which the parser refuses.
TEST(UpdateVersions, StripsLeadingVs) {
    const struct {
        std::string_view text;
        std::string_view stripped;
    } cases[] = {{"v1.2.0", "1.2.0"}, {"vv1.2.0", "1.2.0"},
                 {"1.2.0", "1.2.0"},  {"V1.2.0", "V1.2.0"},
                 {"v", ""},           {"1.2.0-v", "1.2.0-v"}};
    for (const auto& c : cases)
        EXPECT_EQ(without_v_prefix(c.text), c.stripped) << c.text;
}

}  // namespace
}  // namespace kestrune::app::update
