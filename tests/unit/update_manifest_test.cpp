// Reading the update manifest: its members and their errors, RFC 3339 dates, the platform keys
// and this copy's installer kind, the endpoint placeholders and the Content-Length rule.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/update/installer_kind.hpp"
#include "app/update/manifest.hpp"
#include "app/update/rfc3339.hpp"
#include "app/update/updater.hpp"

namespace kestrune::app::update {
namespace {

using nlohmann::json;

// Checks the updater's text readers with tables of input and expected outcome. Parsed JSON goes
// through `read_manifest` to a manifest, and `pick_package` takes a package from it with an
// ordered list of platform keys. Those keys come from a `Target`, whose installer kind is read
// from a marker string that packaging overwrites inside the executable. Dates, endpoint
// placeholders and Content-Length values go straight to their own functions. The tests share no
// state, so their order does not matter.
TEST(UpdateManifest, ReadsMembersOrFailsWithTheirText) {
    const struct {
        std::string_view document;
        // The `vv2.0.0-rc.1` row must give `2.0.0-rc.1`, and takes it from `name`, which stands in
        // when `version` is absent; with both present, `1.2.0` wins over `9.9.9`.
        std::string_view version;  // normalised; empty when an error is expected
        // Compared whole, so a change of wording in the reader needs the same change in these
        // rows. Not read in rows that give a version.
        std::string_view error;
    } cases[] = {
        {R"({"version":"1.2.0","url":"https://x.test/a.exe","signature":"s"})", "1.2.0", ""},
        {R"({"version":"v1.2.0","url":"https://x.test/a.exe","signature":"s"})", "1.2.0", ""},
        {R"({"name":"vv2.0.0-rc.1","url":"https://x.test/a.exe","signature":"s"})", "2.0.0-rc.1",
         ""},
        {R"({"version":"1.2.0","name":"9.9.9","platforms":{}})", "1.2.0", ""},
        {R"({"version":"1.2.0","pub_date":"2024-05-01T18:00:00-03:00","notes":"n","platforms":{},
            "extra":[1]})",
         "1.2.0", ""},
        {R"({"version":"1.2.0","pub_date":null,"notes":null,"platforms":{}})", "1.2.0", ""},
        {R"({"url":"https://x.test/a.exe","signature":"s"})", "",
         "the `version` field was not set on the updater response"},
        {R"({"version":"1.2","platforms":{}})", "",
         "invalid value for `version`: unexpected end of input while parsing patch version "
         "number"},
        {R"({"version":120,"platforms":{}})", "", "invalid value for `version`: expected a string"},
        {R"({"version":"1.2.0","pub_date":"2024-05-01 18:00:00Z","platforms":{}})", "",
         "invalid value for `pub_date`: a character literal (T) was not found"},
        {R"({"version":"1.2.0","pub_date":"2024-02-30T18:00:00Z","platforms":{}})", "",
         "invalid value for `pub_date`: the 'day' component is out of range"},
        {R"({"version":"1.2.0","signature":"s"})", "",
         "the `url` field was not set on the updater response"},
        {R"({"version":"1.2.0","url":"https://x.test/a.exe"})", "",
         "the `signature` field was not set on the updater response"},
        {R"({"version":"1.2.0","url":"a.exe","signature":"s"})", "",
         "invalid value for `url`: relative URL without a base"},
        {R"({"version":"1.2.0","platforms":[]})", "",
         "invalid value for `platforms`: expected an object"},
        {R"(["1.2.0"])", "", "the updater response is not a JSON object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        // `json::parse` throws on malformed text, so each document must be well-formed JSON; the
        // expected failures come from `read_manifest` judging the content.
        const auto manifest = read_manifest(json::parse(c.document));
        if (c.version.empty()) {
            ASSERT_FALSE(manifest.has_value());
            EXPECT_EQ(manifest.error(), c.error);
        } else {
            // Stops the test before the next line dereferences a manifest that holds an error. The
            // streamed `error()` is evaluated only when the assertion fails, so it is not called
            // on a success.
            ASSERT_TRUE(manifest.has_value()) << manifest.error();
            EXPECT_EQ(manifest->version.text(), c.version);
        }
    }
}

// Preference comes from the order of the keys passed in, and an entry that cannot be used is
// passed over for the next key. When `windows-x86_64-nsis` lacks a `url` or has the relative
// `a.exe`, the `windows-x86_64` entry is chosen.
TEST(UpdateManifest, PicksTheFirstPlatformKeyWithBothMembers) {
    const auto entry = [](std::string_view name) {
        return json{{"url", "https://x.test/" + std::string(name)}, {"signature", name}};
    };
    // The more specific key comes first. Swapping the two would make the `both keys` row pick
    // `plain`.
    const std::vector<std::string> keys{"windows-x86_64-nsis", "windows-x86_64"};
    const struct {
        std::string_view name;
        // nlohmann's default object sorts its members by name, so the order in which a row writes
        // its platforms plays no part in the choice.
        json platforms;
        std::string_view picked;  // the signature of the chosen entry; empty: none found
    } cases[] = {
        {"both keys",
         {{"windows-x86_64", entry("plain")}, {"windows-x86_64-nsis", entry("nsis")}},
         "nsis"},
        {"only os-arch",
         {{"windows-x86_64", entry("plain")}, {"linux-x86_64", entry("linux")}},
         "plain"},
        {"kind entry without url",
         {{"windows-x86_64-nsis", {{"signature", "nsis"}}}, {"windows-x86_64", entry("plain")}},
         "plain"},
        {"kind entry with a relative url",
         {{"windows-x86_64-nsis", {{"url", "a.exe"}, {"signature", "nsis"}}},
          {"windows-x86_64", entry("plain")}},
         "plain"},
        {"neither key",
         {{"windows-x86_64-msi", entry("msi")}, {"darwin-x86_64", entry("mac")}},
         ""},
        {"entries that are not objects", {{"windows-x86_64-nsis", "x"}, {"windows-x86_64", 1}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The flat members carry their own signature text, so falling back to them in the `neither
        // key` row would yield `flat` instead of the expected error.
        json document{{"version", "1.2.0"},
                      {"platforms", c.platforms},
                      // Ignored when `platforms` is present.
                      {"url", "https://x.test/flat"},
                      {"signature", "flat"}};
        const auto manifest = read_manifest(document);
        // Reading succeeds even where a platform entry is incomplete or not an object; such
        // entries are judged only when a package is picked.
        ASSERT_TRUE(manifest.has_value()) << manifest.error();
        const auto package = pick_package(*manifest, keys);
        if (c.picked.empty()) {
            ASSERT_FALSE(package.has_value());
            EXPECT_EQ(package.error(),
                      "none of the platform keys `windows-x86_64-nsis`, `windows-x86_64` was "
                      "found in the `platforms` object of the updater response");
        } else {
            ASSERT_TRUE(package.has_value()) << package.error();
            EXPECT_EQ(package->signature, c.picked);
            EXPECT_EQ(package->url, "https://x.test/" + std::string(c.picked));
        }
    }
    // The flat form serves every platform.
    const auto flat = read_manifest(
        json{{"version", "1.2.0"}, {"url", "https://x.test/flat"}, {"signature", "flat"}});
    ASSERT_TRUE(flat.has_value());
    // `keys` names Windows, and the pair is returned although nothing in the flat document matches
    // a key.
    EXPECT_EQ(pick_package(*flat, keys), (Package{"https://x.test/flat", "flat"}));
}

// The kind markers spelled out in the rows are the 16 characters `KESTRUNE_BUNDLE:` and an
// 11-character field, the kind padded with underscores: `nsis` takes seven, `appimage` three. A
// field one character short, or a stray letter in the padding, makes the kind unknown.
TEST(UpdateManifest, PlatformKeysFollowTheInstallerKindMarker) {
    const struct {
        std::string marker;
        // Decides which kinds are accepted as well as the key prefix: `deb` counts on Linux and is
        // unknown on Windows.
        OperatingSystem os;
        // Vectors compare element by element, so order matters: the key with the kind comes first
        // and the plain one stays as the fallback. An unknown kind leaves the plain key alone.
        std::vector<std::string> keys;
    } cases[] = {
        {kind_marker(InstallerKind::Unknown), OperatingSystem::Windows, {"windows-x86_64"}},
        {kind_marker(InstallerKind::Nsis),
         OperatingSystem::Windows,
         {"windows-x86_64-nsis", "windows-x86_64"}},
        {"KESTRUNE_BUNDLE:msi________",
         OperatingSystem::Windows,
         {"windows-x86_64-msi", "windows-x86_64"}},
        {"KESTRUNE_BUNDLE:appimage___",
         OperatingSystem::Linux,
         {"linux-x86_64-appimage", "linux-x86_64"}},
        {"KESTRUNE_BUNDLE:deb________",
         OperatingSystem::Linux,
         {"linux-x86_64-deb", "linux-x86_64"}},
        // Kinds of the other system, damaged and unrecognised markers: unknown.
        {"KESTRUNE_BUNDLE:deb________", OperatingSystem::Windows, {"windows-x86_64"}},
        {"KESTRUNE_BUNDLE:nsis_______", OperatingSystem::Linux, {"linux-x86_64"}},
        {"KESTRUNE_BUNDLE:nsis___x___", OperatingSystem::Windows, {"windows-x86_64"}},
        {"KESTRUNE_BUNDLE:zip________", OperatingSystem::Windows, {"windows-x86_64"}},
        {"KESTRUNE_BUNDLE:nsis______", OperatingSystem::Windows, {"windows-x86_64"}},
        {"KESTRUNE_BUNDLX:nsis_______", OperatingSystem::Windows, {"windows-x86_64"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.marker);
        // `Target` takes the system as the text used in the keys, while `kind_from_marker` takes
        // the enum; deriving both from one column keeps them in agreement.
        const std::string os = c.os == OperatingSystem::Windows ? "windows" : "linux";
        EXPECT_EQ(platform_keys(Target{os, "x86_64", kind_from_marker(c.marker, c.os)}), c.keys);
    }
    // As built, this executable is not marked.
    EXPECT_EQ(running_installer_kind(OperatingSystem::Linux), InstallerKind::Unknown);
}

// A rewrite must not move the bytes around the marker, so the new marker has to fill exactly the
// old one's place. Exactly one marker may be present: none and two are both errors.
TEST(UpdateManifest, PackagingRewritesTheOneMarkerInPlace) {
    const std::string marker = kind_marker(InstallerKind::Unknown);
    ASSERT_EQ(marker.size(), kKindMarkerSize);
    // The prefix followed by dots is a decoy that must not count as a second marker. The literal
    // is split after `\x7F` because `E` is a hexadecimal digit, and a joined `\x7FE` would be read
    // as one escape.
    std::string executable =
        "\x7F"
        "ELF...KESTRUNE_BUNDLE:...." +
        marker + "...tail";
    // Taken before the call, which changes the string itself.
    const std::size_t size = executable.size();
    ASSERT_TRUE(rewrite_kind_marker(executable, InstallerKind::AppImage).has_value());
    EXPECT_EQ(executable.size(), size);
    EXPECT_NE(executable.find("KESTRUNE_BUNDLE:appimage___...tail"), std::string::npos);
    // Marked again: the new marker is found and replaced.
    ASSERT_TRUE(rewrite_kind_marker(executable, InstallerKind::Deb).has_value());
    // `deb` is shorter than `appimage`, so its eight underscores must also cover the letters left
    // from the earlier kind.
    EXPECT_NE(executable.find("KESTRUNE_BUNDLE:deb________...tail"), std::string::npos);

    std::string none = "no marker here";
    EXPECT_EQ(rewrite_kind_marker(none, InstallerKind::Nsis).error(),
              "the executable has no kind marker");
    std::string two = marker + marker;
    EXPECT_EQ(rewrite_kind_marker(two, InstallerKind::Nsis).error(),
              "the executable has more than one kind marker");
}

// Syntax and calendar are both checked. 2000 has a 29 February and 1900 does not, since a century
// year is leap only when divisible by 400. In the fraction, nine digits pass, ten are out of range
// and a bare point fails to parse.
TEST(UpdateManifest, Rfc3339DateTimes) {
    const struct {
        std::string_view text;
        // Whether second 60 is valid depends on the UTC time: `20:59:60-03:00` is 23:59:60 UTC on
        // 31 December and passes as a leap second, while `18:00:60Z` is out of range.
        std::string_view error;  // empty: valid
    } cases[] = {
        {"2024-05-01T18:00:00-03:00", ""},
        {"2024-05-01t18:00:00z", ""},
        {"2024-02-29T00:00:00Z", ""},
        {"2000-02-29T00:00:00Z", ""},
        {"2024-05-01T18:00:00.123456789+05:30", ""},
        {"2016-12-31T23:59:60Z", ""},
        {"2016-12-31T20:59:60-03:00", ""},
        {"2024-05-01", "a character literal (T) was not found"},
        {"2024-05-01T18:00:00", "a character literal (offset sign) was not found"},
        {"2024-05-01T18:00Z", "a character literal (:) was not found"},
        {"2023-02-29T00:00:00Z", "the 'day' component is out of range"},
        {"1900-02-29T00:00:00Z", "the 'day' component is out of range"},
        {"2024-13-01T00:00:00Z", "the 'month' component is out of range"},
        {"2024-00-01T00:00:00Z", "the 'month' component is out of range"},
        {"2024-05-01T24:00:00Z", "the 'hour' component is out of range"},
        {"2024-05-01T18:60:00Z", "the 'minute' component is out of range"},
        {"2024-05-01T18:00:60Z", "the 'second' component is out of range"},
        {"2024-05-01T18:00:00.Z", "the 'subsecond' component could not be parsed"},
        {"2024-05-01T18:00:00.1234567890Z", "the 'subsecond' component is out of range"},
        {"2024-05-01T18:00:00+24:00", "the 'offset hour' component is out of range"},
        {"2024-05-01T18:00:00+0300", "a character literal (:) was not found"},
        {"2024-05-01T18:00:00Z ", "unexpected trailing characters"},
        {"24-05-01T18:00:00Z", "the 'year' component could not be parsed"},
        {"", "the 'year' component could not be parsed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_rfc3339(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(parsed.has_value()) << parsed.error();
        } else {
            ASSERT_FALSE(parsed.has_value());
            EXPECT_EQ(parsed.error(), c.error);
        }
    }
    const auto full = parse_rfc3339("2024-05-01T18:07:09.5-03:30");
    ASSERT_TRUE(full.has_value());
    // The fields keep the local time as written, with 18 not shifted to UTC. `.5` becomes
    // 500,000,000 nanoseconds, and `-03:30` becomes -(3 * 60 + 30) = -210 minutes, the sign
    // covering the minutes too.
    EXPECT_EQ(*full, (DateTime{2024, 5, 1, 18, 7, 9, 500'000'000, -210}));
}

TEST(UpdateManifest, FillsEndpointPlaceholders) {
    const Target target{"windows", "x86_64", InstallerKind::Nsis};
    const struct {
        // Placeholders are recognised with plain braces and with braces percent-encoded as `%7B`
        // or `%7b`, as in a URL that has already been escaped.
        std::string_view endpoint;
        // Percent-encoded where needed: `+` becomes `%2B`, since a plain `+` in a query is often
        // read as a space, and byte 1 becomes `%01`. Dots and hyphens stay. A repeated placeholder
        // is filled both times.
        std::string_view version;
        std::string_view filled;
    } cases[] = {
        {"https://x.test/descargas/windows/latest.json", "1.0.3",
         "https://x.test/descargas/windows/latest.json"},
        {"https://x.test/{{target}}/{{arch}}/{{bundle_type}}?v={{current_version}}",
         "1.0.3-beta+b.1", "https://x.test/windows/x86_64/nsis?v=1.0.3-beta%2Bb.1"},
        {"https://x.test/%7B%7Btarget%7D%7D/%7b%7barch%7d%7d?v=%7B%7Bcurrent_version%7D%7D",
         "1.0.3", "https://x.test/windows/x86_64?v=1.0.3"},
        {"https://x.test/{{current_version}}{{current_version}}", "1\x01",
         "https://x.test/1%011%01"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fill_endpoint(c.endpoint, c.version, target), c.filled) << c.endpoint;
    }
    // An unknown kind still fills the placeholder, with `unknown`, so the path keeps its segment.
    EXPECT_EQ(fill_endpoint("https://x.test/{{bundle_type}}", "1.0.0",
                            Target{"linux", "x86_64", InstallerKind::Unknown}),
              "https://x.test/unknown");
}

// The value must be decimal digits with at most one leading `+`, and must fit in 64 bits.
// `18446744073709551615` is the largest accepted, and one more gives no value instead of wrapping
// round to 0.
TEST(UpdateManifest, ContentLengthRule) {
    const struct {
        std::string_view value;
        // `0` is a known length of zero and differs from `std::nullopt`, which stands for a value
        // that cannot be used.
        std::optional<std::uint64_t> total;
    } cases[] = {
        {"100000", 100000},
        {"+600000", 600000},
        {"0", 0},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"abc", std::nullopt},
        {"-5", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++5", std::nullopt},
        {"5 ", std::nullopt},
        {"1e3", std::nullopt},
        {"5\xC2\xA0", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(usable_content_length(c.value), c.total) << c.value;
}

}  // namespace
}  // namespace kestrune::app::update
