// The shape check that JSON from servers passes before it is built, and the cut that keeps an
// error text readable.
#include <gtest/gtest.h>

#include <string>

#include "json/json_shape.hpp"
#include "support/json_shapes.hpp"
#include "support/small_stack.hpp"
#include "text/utf8.hpp"

namespace kestrune {
namespace {

using json::kServerDocumentLimits;
using Kind = json::ShapeFault::Kind;
using testing::nested_arrays;
using testing::object_of;

std::string list_of(std::size_t elements) {
    std::string text = "[0";
    for (std::size_t i = 1; i < elements; ++i)
        text += ",0";
    return text + "]";
}

TEST(ServerDocumentShape, RealDocumentsPassWithRoomAndExcessIsNamed) {
    const struct {
        std::string_view name;
        std::string text;
        std::optional<Kind> fault;
    } cases[] = {
        {"status", R"({"mundos":{"midfast":{"online":true,"players":12},"slow":{"online":false}}})",
         std::nullopt},
        {"news", R"({"versiones":[{"version":"1.0.3","titulo":"x","destacados":["a","b"]}]})",
         std::nullopt},
        {"manifest",
         R"({"version":"1.1.0","platforms":{"windows-x86_64":{"url":"https://a/b","signature":"s"}}})",
         std::nullopt},
        {"32 levels", nested_arrays(32), std::nullopt},
        {"33 levels", nested_arrays(33), Kind::TooDeep},
        {"1,024 members", object_of(1024), std::nullopt},
        {"1,025 members", object_of(1025), Kind::TooManyMembers},
        // A wide array costs no stack: only objects are counted.
        {"a long list", list_of(100'000), std::nullopt},
        {"a repeated member", R"({"a":1,"a":2})", std::nullopt},
        {"not JSON", "{\"a\":", Kind::NotJson},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto shape = json::check_shape(c.text, kServerDocumentLimits);
        if (!c.fault) {
            EXPECT_TRUE(shape.has_value()) << shape.error().detail;
            continue;
        }
        ASSERT_FALSE(shape.has_value());
        EXPECT_EQ(shape.error().kind, *c.fault);
    }
    EXPECT_EQ(json::describe({Kind::TooDeep, {}}, "the updater response", kServerDocumentLimits),
              "the updater response nests deeper than 32 levels");
    EXPECT_EQ(
        json::describe({Kind::TooManyMembers, {}}, "the portal's document", kServerDocumentLimits),
        "the portal's document has an object of more than 1024 members");
}

TEST(ServerDocumentShape, ADocumentNestedTensOfThousandsDeepIsRefusedOnASmallStack) {
    // 70,000 levels: building and copying such a document overflows a 1 MiB stack many times
    // over; the check keeps nothing per level once past the limit.
    const std::string deep = R"({"version":"1.0.3","x":)" + nested_arrays(70'000) + "}";
    std::optional<json::ShapeFault> fault;
    ASSERT_TRUE(testing::run_on_small_stack([&] {
        if (auto shape = json::check_shape(deep, kServerDocumentLimits); !shape) {
            fault = shape.error();
        }
    }));
    ASSERT_TRUE(fault.has_value());
    EXPECT_EQ(fault->kind, Kind::TooDeep);
}

TEST(ReadableText, ErrorsAreCutAfterAFixedNumberOfCodePoints) {
    const std::string ellipsis = "\u2026";
    const struct {
        std::string_view name;
        std::string text;
        std::string expected;
    } cases[] = {
        {"short", "sin señal", "sin señal"},
        {"exactly the limit", std::string(10, 'a'), std::string(10, 'a')},
        {"one past", std::string(11, 'a'), std::string(9, 'a') + ellipsis},
        // Two-byte and four-byte code points count once and are never split.
        {"accents", std::string("ñandú") + std::string(6, 'x'), "ñandúxxxx" + ellipsis},
        {"emoji",
         "\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600"
         "\U0001F600\U0001F600\U0001F600\U0001F600",
         "\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600"
         "\U0001F600" +
             ellipsis},
        // A stray continuation byte stays with what comes before it.
        {"invalid bytes", "\x80" + std::string(11, 'b'), "\x80" + std::string(9, 'b') + ellipsis},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text::cut_to_code_points(c.text, 10), c.expected);
    }
}

}  // namespace
}  // namespace kestrune
