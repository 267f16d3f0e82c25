// Text from outside (servers, documents, pages) as it reaches an error: valid UTF-8, with
// controls and bidirectional formatting shown as escapes, wherever an error quotes it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "app/commands/arguments.hpp"
#include "app/settings/settings.hpp"
#include "app/update/signature.hpp"
#include "app/update/versions.hpp"
#include "app/update/zip_names.hpp"
#include "json/json_shape.hpp"
#include "text/utf8.hpp"
#include "update_support.hpp"

namespace kestrune {
namespace {

using text::printable;
using text::Quoting;

TEST(Printable, ShowsControlsBidiAndInvalidBytesEscaped) {
    const struct {
        std::string in;
        std::string kept;  // Quoting::kept
        std::string json;  // Quoting::json
    } cases[] = {
        {"1.2.3 abc", "1.2.3 abc", "1.2.3 abc"},
        {"é 雪 😀", "é 雪 😀", "é 雪 😀"},
        {"a\x1b[31mb", "a\\u001b[31mb", "a\\u001b[31mb"},
        {"\n\r\t\b\f\x01", "\\n\\r\\t\\b\\f\\u0001", "\\n\\r\\t\\b\\f\\u0001"},
        {std::string("a\0b", 3), "a\\u0000b", "a\\u0000b"},
        {"\x7f", "\\u007f", "\\u007f"},
        {"\xC2\x85 \xC2\x9F \xC2\xA0", "\\u0085 \\u009f \xC2\xA0", "\\u0085 \\u009f \xC2\xA0"},
        // RLO, LRI, PDI, RLM, ALM, line separator: a text that reorders or breaks its line.
        {"x\u202Ey\u2066z\u2069\u200F\u061C\u2028", "x\\u202ey\\u2066z\\u2069\\u200f\\u061c\\u2028",
         "x\\u202ey\\u2066z\\u2069\\u200f\\u061c\\u2028"},
        {"\u200D\u2060", "\u200D\u2060", "\u200D\u2060"},  // joiners change no order
        {"\xFF a \xC0\x80 \xF4\x90\x80\x80 \xED\xA0\x80",
         "\uFFFD a \uFFFD\uFFFD \uFFFD\uFFFD\uFFFD"
         "\uFFFD \uFFFD\uFFFD\uFFFD",
         "\uFFFD a \uFFFD\uFFFD \uFFFD\uFFFD\uFFFD\uFFFD \uFFFD\uFFFD"
         "\uFFFD"},
        {"\xE2\x80", "\uFFFD", "\uFFFD"},  // cut short
        {R"(say "\u202e")", R"(say "\u202e")", R"(say \"\\u202e\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(printable(c.in), c.kept);
        EXPECT_EQ(printable(c.in, Quoting::json), c.json);
        EXPECT_TRUE(text::is_valid_utf8(printable(c.in)));
        EXPECT_EQ(printable(c.kept), c.kept) << "printable text stays as it is";
    }
}

// Invalid UTF-8, a terminal escape and a right-to-left override, as a hostile server sends them.
const std::string kHostile = "\xFF\x1b[2J\u202E";

// An error that quotes outside text shows it escaped, and nothing hidden is left in it.
void expect_quoted_printably(std::string_view where, const std::string& error) {
    SCOPED_TRACE(where);
    EXPECT_NE(error.find("\\u202e"), std::string::npos) << error;
    EXPECT_TRUE(text::is_valid_utf8(error)) << error;
    EXPECT_EQ(printable(error), error) << "a control or bidi character left as it was";
}

TEST(Printable, ErrorsQuotingOutsideTextShowItEscaped) {
    expect_quoted_printably("a manifest's version",
                            app::update::parse_version("1.2.3-" + kHostile).error());
    expect_quoted_printably("a manifest's version",
                            app::update::parse_version("1." + kHostile + ".3").error());

    try {
        const auto parsed = nlohmann::json::parse("{\"a\": \"\u202E\xFF\"}");
        ADD_FAILURE() << "parsed: " << parsed.dump();
    } catch (const nlohmann::json::exception& error) {
        expect_quoted_printably("the JSON reader's excerpt",
                                json::without_exception_tag(error.what()));
    }
    expect_quoted_printably(
        "the settings text",
        app::settings::decode_text("{\"pantalla_completa\": \"\u202E\"}").error());

    const json::ShapeLimits refusing{10, 10, json::RepeatedMembers::Refused};
    const auto repeated = json::check_shape("{\"\u202E\":1,\"\u202E\":2}", refusing);
    expect_quoted_printably("a document's repeated member",
                            json::describe(repeated.error(), "the document", refusing));

    const shell::Payload payload(shell::Json{{"reparar", "\u202E\x1b"}});
    expect_quoted_printably("a page's argument",
                            app::Arguments("precarga", payload, 1).boolean("reparar").error());

    expect_quoted_printably("an archive's entry name", app::update::printable_name(kHostile));

    const testing::update::InProcessMinisignKey key;
    const std::string package = "MZ package";
    const auto verified = app::update::verify_package(
        package, key.sign(package, "timestamp:1\tversion:1.2.3-" + kHostile), key.public_key(),
        "1.2.4", app::update::SignedVersion::Optional);
    expect_quoted_printably("the version a signature names", verified.error());
}

}  // namespace
}  // namespace kestrune
