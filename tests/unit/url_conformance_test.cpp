// The web-platform-tests URL data, run as one table each: every case of urltestdata.json (with
// and without a base, failures included) and of toascii.json.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "url/url.hpp"

namespace {

using kestrune::url::Url;
using nlohmann::json;

json load_wpt(const std::string& name) {
    std::ifstream file(std::string(KESTRUNE_WPT_DIR) + "/" + name);
    if (!file) ADD_FAILURE() << "cannot read " << name;
    return json::parse(file);
}

// Cases this build cannot pass, keyed by input, with the reason. Debian 12's ICU 72 implements
// the IDNA mapping table of Unicode 15.0; these hosts changed status in the Unicode 15.1 and
// 16.0 tables that the data follows. None of them is an ASCII host.
const std::string kOlderIdnaTable = "IDNA mapping of ICU 72 (Unicode 15.0) predates the data";
const std::string kOlderXnData =
    "the data predates the validation of ASCII \"xn--\" labels: this build refuses the label";
const std::map<std::string, std::string> kKnownFailures = {
    {"look\u180eout.net", kOlderIdnaTable + ": U+180E is ignored since 16.0"},
    {"look\u206bout.net", kOlderIdnaTable + ": U+206B is ignored since 16.0"},
    {"\u04c0.com", kOlderIdnaTable + ": U+04C0 maps to U+04CF since 16.0"},
    {"\U0002f868.com", kOlderIdnaTable + ": U+2F868 maps to U+36FC since 16.0"},
    {"\u2183.com", kOlderIdnaTable + ": U+2183 maps to U+2184 since 16.0"},
    {"\u1e9e.com", kOlderIdnaTable + ": U+1E9E maps to U+00DF since 15.1, not to \"ss\""},
    {"\u1e9e.foo.com", kOlderIdnaTable + ": U+1E9E maps to U+00DF since 15.1, not to \"ss\""},
    // The URL Standard now takes the ASCII fast path only when no label starts with "xn--";
    // these labels do not decode to a valid label, and newer data expects failure for them.
    {"xn--a", kOlderXnData},
    {"xn--a.xn--zca", kOlderXnData},
    {"xn--ls8h=", kOlderXnData},
    {"xn--1ug.example", kOlderXnData},
    {"xn--a-yoc", kOlderXnData},
    {"xn--zn7c.com", kOlderXnData},
    {"xn--0.com", kOlderXnData},
    {"http://a.b.c.xn--pokxncvks", kOlderXnData},
    {"http://10.0.0.xn--pokxncvks", kOlderXnData},
    {"http://a.b.c.XN--pokxncvks", kOlderXnData},
    {"http://a.b.c.Xn--pokxncvks", kOlderXnData},
    {"http://10.0.0.XN--pokxncvks", kOlderXnData},
    {"http://10.0.0.xN--pokxncvks", kOlderXnData},
    {"file://xn--/p", kOlderXnData},
    {"https://xn--/", kOlderXnData},
};

// Compares every component the case gives; returns the first difference, or "" when equal.
std::string first_difference(const Url& url, const json& expected) {
    const std::pair<const char*, std::string> actual[] = {
        {"href", url.href()},         {"origin", url.origin()},     {"protocol", url.protocol()},
        {"username", url.username()}, {"password", url.password()}, {"host", url.host()},
        {"hostname", url.hostname()}, {"port", url.port()},         {"pathname", url.pathname()},
        {"search", url.search()},     {"hash", url.hash()},
    };
    for (const auto& [name, value] : actual) {
        if (expected.contains(name) && expected[name].get<std::string>() != value) {
            return std::string(name) + ": expected \"" + expected[name].get<std::string>() +
                   "\", got \"" + value + "\"";
        }
    }
    return "";
}

std::string run_url_case(const json& test) {
    const std::string input = test["input"];
    std::expected<Url, std::string> parsed = std::unexpected(std::string("base failed"));
    if (test["base"].is_null()) {
        parsed = Url::parse(input);
    } else {
        auto base = Url::parse(test["base"].get<std::string>());
        if (!base) return "base does not parse: " + base.error();
        parsed = Url::parse(input, &*base);
    }
    if (test.value("failure", false)) {
        return parsed ? "expected failure, got " + parsed->href() : "";
    }
    if (!parsed) return "unexpected failure: " + parsed.error();
    if (auto difference = first_difference(*parsed, test); !difference.empty()) return difference;
    // The serialization must read back as itself.
    auto reparsed = Url::parse(parsed->href());
    if (!reparsed || reparsed->href() != parsed->href()) return "href does not round-trip";
    return "";
}

struct Tally {
    int passed = 0;
    int failed = 0;
    void count(const std::string& input, const std::string& failure) {
        if (failure.empty()) {
            ++passed;
            return;
        }
        ++failed;
        if (auto known = kKnownFailures.find(input); known != kKnownFailures.end()) {
            std::cout << "known failure \"" << input << "\": " << known->second << "\n";
        } else {
            ADD_FAILURE() << "input \"" << input << "\": " << failure;
        }
    }
};

TEST(UrlConformance, UrlTestData) {
    Tally tally;
    for (const auto& test : load_wpt("urltestdata.json")) {
        if (!test.is_object()) continue;  // comments
        tally.count(test["input"], run_url_case(test));
    }
    std::cout << "urltestdata: " << tally.passed << " passed, " << tally.failed << " failed\n";
    EXPECT_GT(tally.passed, 800);
}

TEST(UrlConformance, ToAscii) {
    Tally tally;
    for (const auto& test : load_wpt("toascii.json")) {
        if (!test.is_object()) continue;
        const std::string input = test["input"];
        std::string failure;
        // Through the parser, and through the host setter of an existing URL.
        auto parsed = Url::parse("https://" + input + "/x");
        auto with_setter = *Url::parse("https://x/x");
        bool set = with_setter.set_host(input);
        if (test["output"].is_null()) {
            if (parsed) failure = "expected failure, got host " + parsed->host();
            if (set && with_setter.host() != "x") failure += " setter changed the host";
        } else {
            const std::string output = test["output"];
            if (!parsed) {
                failure = "unexpected failure: " + parsed.error();
            } else if (parsed->host() != output || parsed->pathname() != "/x") {
                failure = "expected host " + output + ", got " + parsed->host();
            } else if (with_setter.host() != output) {
                failure = "setter gave host " + with_setter.host();
            }
        }
        tally.count(input, failure);
    }
    std::cout << "toascii: " << tally.passed << " passed, " << tally.failed << " failed\n";
}

}  // namespace
