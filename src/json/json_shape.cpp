/*
 * Checks JSON text against size limits by listening to nlohmann's SAX parser instead of building a
 * document. check_shape runs the parser over a ShapeCheck, which keeps a stack of the open objects
 * and arrays. A callback that returns false ends the parse, and the reason is left in fault for
 * check_shape to return. describe then words that fault for a reader.
 */
#include "json/json_shape.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <vector>

#include "text/utf8.hpp"

namespace kestrune::json {
namespace {

using Sax = nlohmann::json_sax<nlohmann::json>;

// Good for one parse, since neither the stack nor the fault is reset. Scalar values just return
// true, as they change neither depth nor member count.
class ShapeCheck final : public Sax {
  public:
    explicit ShapeCheck(const ShapeLimits& limits) : limits_(limits) {}

    std::optional<ShapeFault> fault;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return open(); }
    bool key(string_t& name) override {
        // The parser reports a key only inside an open object, and nested levels are popped by
        // then, so the last level is that key's object.
        Level& level = levels_.back();
        // Tested before counting: with a limit of 2, the third key finds count at 2 and fails.
        // Repeated names count as well.
        if (level.count == limits_.max_members) {
            return fail(ShapeFault::Kind::TooManyMembers, {});
        }
        ++level.count;
        if (limits_.repeated_members == RepeatedMembers::Refused &&
            !level.names.insert(name).second) {
            return fail(ShapeFault::Kind::RepeatedMember,
                        "\"" + text::printable(name, text::Quoting::json) + "\"");
        }
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& error) override {
        return fail(ShapeFault::Kind::NotJson, without_exception_tag(error.what()));
    }

  private:
    struct Level {
        std::size_t count = 0;
        std::set<std::string> names;  // only when repeats are refused
    };

    bool open() {
        // With max_depth 2, the third bracket of "[[[" fails before a level is added.
        if (levels_.size() == limits_.max_depth) return fail(ShapeFault::Kind::TooDeep, {});
        levels_.emplace_back();
        return true;
    }
    bool close() {
        levels_.pop_back();
        return true;
    }
    bool fail(ShapeFault::Kind kind, std::string detail) {
        fault = ShapeFault{kind, std::move(detail)};
        return false;
    }

    // Held by reference, so the limits must outlive the checker.
    const ShapeLimits& limits_;
    std::vector<Level> levels_;
};

}  // namespace

std::expected<void, ShapeFault> check_shape(std::string_view text, const ShapeLimits& limits) {
    ShapeCheck check(limits);
    // The parser also refuses text left over after the first value.
    if (nlohmann::json::sax_parse(text, &check)) return {};
    return std::unexpected(check.fault.value_or(ShapeFault{}));
}

// Pass the limits given to check_shape, since the numbers in the sentence are taken from them.
std::string describe(const ShapeFault& fault, std::string_view subject, const ShapeLimits& limits) {
    const std::string who(subject);
    switch (fault.kind) {
        case ShapeFault::Kind::NotJson:
            return who + " is not valid JSON: " + fault.detail;
        case ShapeFault::Kind::TooManyMembers:
            return who + " has an object of more than " + std::to_string(limits.max_members) +
                   " members";
        case ShapeFault::Kind::RepeatedMember:
            return who + " repeats the member " + fault.detail;
        case ShapeFault::Kind::TooDeep:
            return who + " nests deeper than " + std::to_string(limits.max_depth) + " levels";
    }
    return who + " is not valid JSON";
}

std::string without_exception_tag(std::string_view message) {
    if (message.starts_with('[')) {
        // Without a closing "] " the message is kept whole.
        if (const auto end = message.find("] "); end != std::string_view::npos) {
            message.remove_prefix(end + 2);
        }
    }
    // The reader quotes the text it stopped at, which came from outside.
    return text::printable(message);
}

}  // namespace kestrune::json
