// URL Pattern matcher: the web-platform-tests cases within its syntax, then the permission
// table's own patterns and the patterns it must refuse.
#include "url/url_pattern.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::url {
namespace {

using nlohmann::json;

// nlohmann refuses lone surrogate escapes. A page's JavaScript string reaches URLPattern as a
// USVString, with U+FFFD in their place, so the file is read the same way.
std::string replace_lone_surrogates(std::string_view text) {
    const auto surrogate_at = [&](std::size_t i, char low, char high) {
        if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return false;
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i + 3])));
        return std::tolower(static_cast<unsigned char>(text[i + 2])) == 'd' && c >= low &&
               c <= high;
    };
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            result += text[i];
            continue;
        }
        // A high half (d8 to db) directly followed by a low half (dc to df) is a real pair and is
        // copied whole, all 12 characters. This test must come before the next one, which would
        // take the high half for a lone one.
        if (surrogate_at(i, '8', 'b') && surrogate_at(i + 6, 'c', 'f')) {
            result += text.substr(i, 12);
            i += 11;
        } else if (surrogate_at(i, '8', 'f')) {
            // Either half alone becomes the escape of U+FFFD. The replacement is as long as what
            // it replaces, and skipping 5 plus the loop's own step moves past all 6 characters.
            result += "\\ufffd";
            i += 5;
        } else {
            result += text.substr(i, 2);
            ++i;
        }
    }
    return result;
}

// A file that cannot be read leaves the text empty, and parsing an empty text throws, so missing
// data fails the test instead of passing with no cases.
json load_wpt_data(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return json::parse(replace_lone_surrogates(text.str()));
}

// Decided from the pattern text alone, not by asking the matcher: any unescaped group, regexp,
// named group or modifier is outside the supported syntax.
bool uses_unsupported_syntax(std::string_view pattern) {
    // Walks the text once with one character of lookahead; at the end the lookahead is a zero
    // character, which matches none of the tests below.
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        const char next = i + 1 < pattern.size() ? pattern[i + 1] : '\0';
        if (c == '\\') {
            // The escaped character is skipped, so "\\(" or "\\*" counts as a literal.
            ++i;
        } else if (c == '(' || c == '{' || c == '+') {
            // These three are unsupported wherever they stand unescaped. A closing bracket needs
            // no test of its own, because its opening one is met first in a well-formed pattern.
            return true;
        } else if (c == ':' && (std::isalpha(static_cast<unsigned char>(next)) || next == '_' ||
                                next == '$' || static_cast<unsigned char>(next) >= 0x80)) {
            return true;
        } else if (c == '*' && (next == '?' || next == '*')) {
            // A lone "*" is supported, but "*?" and "**" put a modifier on the wildcard. A "?"
            // elsewhere is left alone, since it can begin the search part.
            return true;
        }
    }
    return false;
}

// Pairs a component's name in the test data with the getter that reads it, so one loop can compare
// all the components.
struct ComponentAccessor {
    const char* name;
    const std::string& (UrlPattern::*get)() const;
};

// The order matters: the expected values in ShowsCanonicalComponentPatterns are matched to these
// entries by index.
constexpr std::array<ComponentAccessor, 8> kComponents = {{
    {"protocol", &UrlPattern::protocol},
    {"username", &UrlPattern::username},
    {"password", &UrlPattern::password},
    {"hostname", &UrlPattern::hostname},
    {"port", &UrlPattern::port},
    {"pathname", &UrlPattern::pathname},
    {"search", &UrlPattern::search},
    {"hash", &UrlPattern::hash},
}};

// Returns what differs from the case's expectations, or "" when nothing does.
std::string check_wpt_case(const json& test_case, const std::string& pattern_string) {
    // Checks in three stages: whether the pattern compiles, what its components read as, and
    // whether it matches the inputs. The first difference ends the case, so a later stage can rely
    // on the earlier ones.
    const auto compiled = UrlPattern::compile(pattern_string);
    const json& expected_obj = test_case.value("expected_obj", json());
    // A case without expected_obj yields a null value here, which is neither "error" nor an
    // object. Such a case must compile, and its component comparison is skipped.
    if (expected_obj == "error") return compiled ? "compiled, expected an error" : "";
    if (!compiled) return "error: " + compiled.error();

    if (expected_obj.is_object()) {
        // A component the case does not mention is expected to be "*", unless it is listed here,
        // in which case it must be "". With only a pathname given and "port" listed, the hostname
        // must be "*" and the port "".
        const json empty = test_case.value("exactly_empty_components", json::array());
        for (const auto& [name, get] : kComponents) {
            const bool exactly_empty = std::find(empty.begin(), empty.end(), name) != empty.end();
            const std::string expected = expected_obj.value(name, exactly_empty ? "" : "*");
            const std::string& actual = (*compiled.*get)();
            if (actual != expected) {
                return std::string(name) + " is \"" + actual + "\", expected \"" + expected + "\"";
            }
        }
    }

    const json& inputs = test_case.value("inputs", json::array());
    // Inputs may also be objects of components, which this matcher is not given. Only one string,
    // or a string with a base address, goes on to the matching stage.
    const bool string_inputs = !inputs.empty() && inputs.size() <= 2 &&
                               std::all_of(inputs.begin(), inputs.end(),
                                           [](const json& input) { return input.is_string(); });
    // The default "absent" keeps a missing expectation apart from an explicit null. Null means the
    // input must not match, while a missing or other non-object value gives nothing to check.
    const json& expected_match = test_case.value("expected_match", json("absent"));
    if (!string_inputs || !(expected_match.is_null() || expected_match.is_object())) return "";
    const std::string input = inputs[0];
    bool matched = false;
    if (inputs.size() == 1) {
        // One input is handed over as text. With two, the input is resolved against the base
        // first, and if that fails the result stays false, just what a null expectation asks for.
        matched = compiled->matches(std::string_view(input));
    } else if (const auto url = Url::parse(input, inputs[1].get<std::string>())) {
        matched = compiled->matches(*url);
    }
    if (matched != expected_match.is_object()) {
        return std::string(matched ? "matches" : "does not match") + " \"" + input + "\"";
    }
    return "";
}

struct KnownFailure {
    std::string_view pattern;
    std::string_view reason;
};

// Cases that fail on purpose, each with its reason. Empty while every supported case passes.
const std::vector<KnownFailure> kKnownFailures = {};

// Picks the cases whose pattern is a single string, with no base address or options beside it. A
// case outside the supported syntax is left out rather than counted as failed, so the totals
// printed at the end describe only the supported part.
TEST(UrlPatternWpt, ConstructorStringCasesWithinTheSupportedSyntax) {
    const json data = load_wpt_data(KESTRUNE_WPT_DIR "/urlpatterntestdata.json");
    int passed = 0;
    int failed = 0;
    for (const json& test_case : data) {
        const json& pattern = test_case.at("pattern");
        if (pattern.size() != 1 || !pattern[0].is_string()) continue;
        const std::string pattern_string = pattern[0];
        // A case expecting an error counts whatever its syntax: refusing it is right either way.
        const bool expects_error = test_case.value("expected_obj", json()) == "error";
        if (!expects_error && uses_unsupported_syntax(pattern_string)) continue;

        const std::string failure = check_wpt_case(test_case, pattern_string);
        if (failure.empty()) {
            ++passed;
            continue;
        }
        ++failed;
        // Matched on the pattern text alone, so an entry covers every case that uses the same
        // pattern.
        const bool known =
            std::any_of(kKnownFailures.begin(), kKnownFailures.end(),
                        [&](const KnownFailure& f) { return f.pattern == pattern_string; });
        if (!known) ADD_FAILURE() << "pattern \"" << pattern_string << "\": " << failure;
    }
    std::cout << "urlpattern: " << passed << " passed, " << failed << " failed\n";
    // The comparison is by failing case, so a pattern that fails in two cases needs two entries.
    // With the list empty, a single failure breaks this expectation as well as being reported
    // above.
    EXPECT_EQ(failed, static_cast<int>(kKnownFailures.size()))
        << "a known failure now passes: remove it from kKnownFailures";
}

TEST(UrlPatternCompile, ShowsCanonicalComponentPatterns) {
    struct Case {
        std::string_view pattern;
        std::array<std::string_view, 8> components;  // in kComponents order
    };
    const Case cases[] = {
        {"https://juego.kestrune.ar/*",
         {"https", "*", "*", "juego.kestrune.ar", "", "/*", "*", "*"}},
        {"https://127.0.0.1:8443/*", {"https", "*", "*", "127.0.0.1", "8443", "/*", "*", "*"}},
        // Scheme and host are lower-cased, the scheme's own default port dropped.
        {"HTTPS://JUEGO.Kestrune.AR:443/*",
         {"https", "*", "*", "juego.kestrune.ar", "", "/*", "*", "*"}},
        // Another scheme's default port is kept.
        {"http://localhost:443/*", {"http", "*", "*", "localhost", "443", "/*", "*", "*"}},
        {"https://*.kestrune.ar/*", {"https", "*", "*", "*.kestrune.ar", "", "/*", "*", "*"}},
        {"https://0x7F.1:8443/*", {"https", "*", "*", "127.0.0.1", "8443", "/*", "*", "*"}},
        // Literal pieces are percent-encoded like the parser does; wildcards stay.
        {"https://h/a b/*\\?q=é*#x y",
         {"https", "*", "*", "h", "", "/a%20b/*", "q=%C3%A9*", "x%20y"}},
        // A "/" that is not a wildcard's prefix keeps the two apart with a group.
        {"https://h/a\\/*", {"https", "*", "*", "h", "", "/a/{*}", "*", "*"}},
        {"wss://h", {"wss", "*", "*", "h", "", "*", "*", "*"}},
        // An empty protocol is a literal that no URL has; the port stays as written.
        {"://h:8080/*", {"", "*", "*", "h", "8080", "/*", "*", "*"}},
    };
    for (const Case& c : cases) {
        const auto pattern = UrlPattern::compile(c.pattern);
        // Stops the test at the first pattern that does not compile, because the loop below reads
        // through the result.
        ASSERT_TRUE(pattern.has_value()) << c.pattern << ": " << pattern.error();
        for (std::size_t i = 0; i < kComponents.size(); ++i) {
            // The getter is a pointer to a member function, so it is applied to the compiled
            // pattern and the whole expression is put in parentheses before the call.
            EXPECT_EQ((*pattern.*kComponents[i].get)(), c.components[i])
                << c.pattern << " " << kComponents[i].name;
        }
    }
}

// Components are compared one by one after the address is parsed, so the wanted host appearing in
// a user name, path, query or fragment is no match. An address that does not parse is no match
// either, rather than an error.
TEST(UrlPatternMatch, PermissionTablePatterns) {
    struct Case {
        std::string_view pattern;
        std::string_view address;
        bool matches;
    };
    const Case cases[] = {
        {"https://juego.kestrune.ar/*", "https://juego.kestrune.ar/", true},
        {"https://juego.kestrune.ar/*", "https://juego.kestrune.ar", true},
        {"https://juego.kestrune.ar/*", "https://juego.kestrune.ar/sala/3?modo=duelo#mesa", true},
        {"https://juego.kestrune.ar/*", "https://JUEGO.kestrune.ar:443/x", true},
        {"https://juego.kestrune.ar/*", "http://juego.kestrune.ar/", false},
        {"https://juego.kestrune.ar/*", "wss://juego.kestrune.ar/", false},
        {"https://juego.kestrune.ar/*", "https://portal.kestrune.ar/", false},
        {"https://juego.kestrune.ar/*", "https://kestrune.ar/", false},
        {"https://juego.kestrune.ar/*", "https://a.juego.kestrune.ar/", false},
        {"https://juego.kestrune.ar/*", "https://juego.kestrune.ar:8443/", false},
        {"https://juego.kestrune.ar/*", "https://juego.kestrune.ar./", false},
        {"https://juego.kestrune.ar/*", "https://juego.kestrune.ar.evil.example/", false},
        {"https://juego.kestrune.ar/*", "https://juego.kestrune.ar@evil.example/", false},
        {"https://juego.kestrune.ar/*", "https://evil.example/https://juego.kestrune.ar/", false},
        {"https://juego.kestrune.ar/*", "https://evil.example/?https://juego.kestrune.ar/", false},
        {"https://juego.kestrune.ar/*", "https://evil.example#juego.kestrune.ar", false},
        {"https://juego.kestrune.ar/*", "not a url", false},
        // The pattern leaves username and password as wildcards.
        {"https://juego.kestrune.ar/*", "https://user:pw@juego.kestrune.ar/", true},
        {"https://127.0.0.1:8443/*", "https://127.0.0.1:8443/juego", true},
        {"https://127.0.0.1:8443/*", "https://0x7f.0.0.1:8443/", true},
        {"https://127.0.0.1:8443/*", "https://127.0.0.1/", false},
        {"https://127.0.0.1:8443/*", "https://127.0.0.1:8444/", false},
        {"https://127.0.0.1:8443/*", "https://127.0.0.1:18443/", false},
        {"https://127.0.0.1:8443/*", "https://localhost:8443/", false},
        {"https://127.0.0.1:8443/*", "http://127.0.0.1:8443/", false},
        // Wildcards inside a component: leftmost pieces first, case-sensitive paths.
        {"https://*.kestrune.ar/*", "https://juego.kestrune.ar/", true},
        {"https://*.kestrune.ar/*", "https://kestrune.ar/", false},
        {"https://*.kestrune.ar/*", "https://evilkestrune.ar/", false},
        {"https://h/a/*/b/*.js", "https://h/a/x/b/y/b/z.js", true},
        {"https://h/a/*/b/*.js", "https://h/a/b/z.js", false},
        {"https://h/a/*/b/*.js", "https://h/a/x/b/z.JS", false},
        {"https://h/a/*a", "https://h/a/", false},
        {"https://h/*\\?q=1", "https://h/x?q=1", true},
        {"https://h/*\\?q=1", "https://h/x?q=12", false},
        {"https://h/a b", "https://h/a%20b", true},
    };
    for (const Case& c : cases) {
        const auto pattern = UrlPattern::compile(c.pattern);
        ASSERT_TRUE(pattern.has_value()) << c.pattern << ": " << pattern.error();
        EXPECT_EQ(pattern->matches(c.address), c.matches) << c.pattern << " vs " << c.address;
    }
}

// Separates two kinds of refusal: "unsupported" for well-formed syntax the matcher does not
// implement, and "invalid" for a pattern that is broken. "(\\d+)" is the first kind, and "(a",
// whose group never closes, the second.
TEST(UrlPatternCompile, RefusesUnsupportedAndMalformedPatterns) {
    struct Case {
        std::string_view pattern;
        // Only the start of the message is fixed, up to the component it names, so the rest can
        // change without breaking the table.
        std::string_view error_start;
    };
    const Case cases[] = {
        {"/juego/*", "relative URL pattern without a base URL"},
        {"juego.kestrune.ar/*", "relative URL pattern without a base URL"},
        {"https://juego.kestrune.ar/sala/:id", "unsupported URL pattern syntax in pathname"},
        {"https://juego.kestrune.ar/(\\d+)", "unsupported URL pattern syntax in pathname"},
        {"https://juego.kestrune.ar/**", "unsupported URL pattern syntax in pathname"},
        // After "*" a "?" is a modifier, not the start of the search.
        {"https://juego.kestrune.ar/*?q=1", "unsupported URL pattern syntax in pathname"},
        {"https://{www.}?kestrune.ar/*", "unsupported URL pattern syntax in hostname"},
        {"http{s}?://juego.kestrune.ar/*", "unsupported URL pattern syntax in protocol"},
        {"https://juego.kestrune.ar/a+b", "invalid URL pattern in pathname"},
        {"https://juego.kestrune.ar/a}", "invalid URL pattern in pathname"},
        {"https://juego.kestrune.ar/a\\", "invalid URL pattern in pathname"},
        {"https://juego.kestrune.ar/(a", "invalid URL pattern in pathname"},
        {"https://juego kestrune.ar/*", "invalid URL pattern in hostname"},
        {"https://juego.kestrune.ar:99999/*", "invalid URL pattern in port"},
        {"1https://juego.kestrune.ar/*", "invalid URL pattern in protocol"},
    };
    for (const Case& c : cases) {
        const auto pattern = UrlPattern::compile(c.pattern);
        // The error may be read only when there is no value, so a pattern that compiles must end
        // the test here.
        ASSERT_FALSE(pattern.has_value()) << c.pattern << " compiled";
        EXPECT_TRUE(pattern.error().starts_with(c.error_start))
            << c.pattern << ": " << pattern.error();
    }
}

}  // namespace
}  // namespace kestrune::url
