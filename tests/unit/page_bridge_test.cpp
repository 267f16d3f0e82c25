// The host side of the page bridge that both backends share: command names, argument decoding
// and its bounds, and how a request is judged and answered.
#include "shell/page_bridge.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/fake_shell.hpp"
#include "support/json_shapes.hpp"

namespace kestrune::shell {
namespace {

// Each name must come back percent-decoded, or as an error that carries the encoded text unchanged
// so that a refusal can quote it. %5F gives an underscore and %C3%B1 the two UTF-8 bytes of ñ.
// Escapes that decode to NUL, a line feed or DEL are refused, and so are broken ones: %zz, %4 and
// a lone percent sign.
TEST(PageBridge, CommandNamesDecodeOrAreRefusedAsSent) {
    struct Case {
        std::string encoded;
        std::expected<std::string, std::string> name;
    };
    const std::vector<Case> cases = {
        {"version", "version"},
        {"pantalla%5Fcompleta", "pantalla_completa"},
        {"%C3%B1", "\u00f1"},
        {"", ""},
        {"version%00", std::unexpected("version%00")},
        {"%0Aversion", std::unexpected("%0Aversion")},
        {"%7F", std::unexpected("%7F")},
        {"version%zz", std::unexpected("version%zz")},
        {"version%4", std::unexpected("version%4")},
        {"%", std::unexpected("%")},
    };
    // Comparing the whole std::expected checks the side as well as the text: a decoded name does
    // not equal a refusal that holds the same characters.
    for (const Case& c : cases)
        EXPECT_EQ(decode_command_name(c.encoded), c.name) << c.encoded;
}

using testing::object_of;

TEST(PageBridge, ArgumentsAreBoundedBeforeTheyAreBuilt) {
    // This number must agree with kMaxCallBodyBytes, from which the cases below build their
    // bodies.
    const std::string too_long = "the call's arguments are longer than 1048576 bytes";
    const std::string too_many = "the call's arguments have an object of more than 64 members";
    const std::string too_deep = "the call's arguments nest deeper than 32 levels";
    const std::string not_json = "the call's arguments are not valid JSON";
    // No refusal, written {} in the rows, means that the body must decode; otherwise it is the
    // exact error text.
    struct Case {
        const char* what;
        std::string type;
        std::string body;
        std::optional<std::string> refusal;
    };
    // The two quotation marks count towards the limit, so this is valid JSON of exactly
    // kMaxCallBodyBytes bytes. The space added to it in a later row keeps it valid, so that row
    // can fail on its length alone.
    const std::string long_string = "\"" + std::string(kMaxCallBodyBytes - 2, 'a') + "\"";
    // Rows sit on both sides of each bound: 64 and 65 members, 32 and 33 levels, the byte limit
    // and one byte more. The half million brackets are never closed, yet the expected refusal is
    // the depth and not invalid JSON, so the depth must be judged while the text is still being
    // read.
    const std::vector<Case> cases = {
        {"a settings object", "text/plain", R"({"ajustes":{"pantalla_completa":true}})", {}},
        {"exactly the byte limit", "text/plain", long_string, {}},
        {"one byte more", "text/plain", long_string + " ", too_long},
        {"bytes past the limit", "application/octet-stream",
         std::string(kMaxCallBodyBytes + 1, 'x'), too_long},
        {"64 members", "text/plain", object_of(64), {}},
        {"65 members", "text/plain", object_of(65), too_many},
        {"40,000 members", "text/plain", object_of(40000), too_many},
        {"65 members nested", "text/plain", "[{\"a\":" + object_of(65) + "}]", too_many},
        {"a repeated member", "text/plain",
         R"({"pantalla_completa":true,"pantalla_completa":false})",
         "the call's arguments repeat the member \"pantalla_completa\""},
        {"a repeated member, nested", "text/plain",
         R"({"ajustes":{"pantalla_completa":true,"pantalla_completa":false}})",
         "the call's arguments repeat the member \"pantalla_completa\""},
        {"the same member in sibling objects", "text/plain", R"([{"a":1},{"a":2}])", {}},
        {"32 levels", "text/plain", std::string(32, '[') + std::string(32, ']'), {}},
        {"33 levels", "text/plain", std::string(33, '[') + std::string(33, ']'), too_deep},
        {"half a million levels", "text/plain", std::string(500000, '['), too_deep},
        {"not JSON", "text/plain", "{", not_json},
        {"two values", "text/plain", "{} {}", not_json},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto decoded = decode_arguments(c.type, c.body);
        if (c.refusal) {
            ASSERT_FALSE(decoded.has_value());
            EXPECT_EQ(decoded.error(), *c.refusal);
        } else {
            // The message is evaluated only when the expectation fails, so error() is not read
            // from arguments that did decode.
            EXPECT_TRUE(decoded.has_value()) << decoded.error();
        }
    }
    // With an empty content type the body is kept as raw bytes: these two are not JSON and must
    // come out as 1 and 2.
    const auto bytes = decode_arguments("", "\x01\x02");
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(std::get<Bytes>(*bytes), (Bytes{1, 2}));
}

// The key of the query decides the content type: j= gives text/plain, while b=, another key or no
// query at all gives application/octet-stream. The limit arrives later, with read.
TEST(PageBridge, ArgumentsInTheAddressDecodeWithinTheLimit) {
    struct Case {
        const char* what;
        std::string query;
        std::string type;
        std::expected<std::string, BodyFault> value;
    };
    const auto too_long = std::unexpected(BodyFault::TooLong);
    // 64 escapes are 192 characters of query but only 64 bytes once decoded, so the row that uses
    // them passes only if the limit counts decoded bytes.
    const std::string limit_in_escapes = [] {
        std::string text;
        for (int i = 0; i < 64; ++i)
            text += "%41";
        return text;
    }();
    // The bytes row gives its length, 3, because its text begins with a NUL. The 200 percent signs
    // are no valid escapes, yet TooLong is expected: at three characters a byte at most, 200
    // characters make at least 67 bytes, so the length alone settles it.
    const std::vector<Case> cases = {
        {"JSON", "j=%7B%22url%22%3A%22https%3A%2F%2Fkestrune.ar%2F%C3%B1%22%7D", "text/plain",
         R"({"url":"https://kestrune.ar/ñ"})"},
        {"bytes", "b=%00%01%ff", "application/octet-stream", std::string("\x00\x01\xff", 3)},
        {"no arguments", "", "application/octet-stream", ""},
        {"another query", "x=1", "application/octet-stream", ""},
        {"64 bytes as escapes", "b=" + limit_in_escapes, "application/octet-stream",
         std::string(64, 'A')},
        {"65 plain bytes", "j=" + std::string(65, 'a'), "text/plain", too_long},
        {"far too long to decode", "j=" + std::string(200, '%'), "text/plain", too_long},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const AddressArguments arguments = address_arguments(c.query);
        EXPECT_EQ(arguments.content_type, c.type);
        EXPECT_EQ(arguments.read(64), c.value);
    }
}

TEST(PageBridge, RequestsAreJudgedThenReadWithinTheLimitAndAnsweredOnce) {
    testing::FakeShell shell;
    ShellOptions options;
    // Only the command and the origin decide here; the unnamed middle argument plays no part.
    options.authorize = [](std::string_view command, std::string_view, std::string_view origin) {
        return command == "version" && origin == "http://app";
    };
    // The callback puts the name in as it gets it, so the expected texts show what the bridge
    // passes on: version%00 still encoded, and a long name already cut.
    options.refusal_text = [](std::string_view command) {
        return "Command " + std::string(command) + " not allowed by ACL";
    };
    std::vector<std::string> handled;
    options.handle_call = [&](Shell&, Call call) {
        handled.push_back(call.command);
        call.answer(Json("1.0.3"));
    };
    PageListeners listeners;
    struct Case {
        const char* what;
        std::string method;
        std::string command;
        std::string origin;
        std::expected<std::string, BodyFault> body;
        Answer answer;
        bool body_read;
    };
    // Rows refused by authorize expect an unread body; rows with a bad body expect a read one,
    // since only reading shows the fault. The long name becomes 63 letters and an ellipsis, 64
    // code points together.
    const std::vector<Case> cases = {
        {"allowed", "POST", "version", "http://app", "{}", Json("1.0.3"), true},
        {"a NUL in the name", "POST", "version%00", "http://app", "{}",
         std::unexpected(Json("Command version%00 not allowed by ACL")), false},
        {"no origin", "POST", "version", "", "{}",
         std::unexpected(Json("Command version not allowed by ACL")), false},
        {"a body past the limit", "POST", "version", "http://app",
         std::unexpected(BodyFault::TooLong),
         std::unexpected(Json("the call's arguments are longer than 1048576 bytes")), true},
        {"a body the engine failed to give whole", "POST", "version", "http://app",
         std::unexpected(BodyFault::Unreadable),
         std::unexpected(Json("the call's arguments could not be read")), true},
        {"a repeated member", "POST", "version", "http://app", R"({"a":1,"a":2})",
         std::unexpected(Json("the call's arguments repeat the member \"a\"")), true},
        // A 10 KB name is echoed cut to 64 code points.
        {"a long name", "POST", std::string(10'000, 'n'), "http://app", "{}",
         std::unexpected(Json("Command " + std::string(63, 'n') + "\u2026 not allowed by ACL")),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        handled.clear();
        std::vector<Answer> answers;
        // Stays empty unless the bridge calls the reader, which tells a body never asked for from
        // one asked for with some limit.
        std::optional<std::size_t> asked_limit;
        receive_bridge_request(options, shell,
                               BridgeRequest{c.method, c.command, c.origin, "text/plain",
                                             [&](std::size_t limit) {
                                                 asked_limit = limit;
                                                 return c.body;
                                             }},
                               "launcher", 1, listeners,
                               [&](Answer answer) { answers.push_back(answer); });
        // Exactly one answer, whichever step the request stopped at; the assertion also guards the
        // access to answers[0].
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0], c.answer);
        EXPECT_EQ(asked_limit.has_value(), c.body_read) << "refused calls are not read";
        // For an unread body value_or makes this hold trivially; for a read one the limit must be
        // kMaxCallBodyBytes.
        EXPECT_EQ(asked_limit.value_or(kMaxCallBodyBytes), kMaxCallBodyBytes);
        // A body that is read but faulty must not reach the handler, so only rows whose answer is
        // a value count one call.
        EXPECT_EQ(handled.size(), c.answer.has_value() ? 1u : 0u);
    }
}

}  // namespace
}  // namespace kestrune::shell
