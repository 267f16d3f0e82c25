/*
 * Reads typed arguments out of a command's payload and words the errors for those that are absent
 * or of the wrong type. The typed readers first look the member up through the shared lookup, then
 * check its JSON type without converting anything. Lookup errors already carry the command and
 * key, so they are passed on unchanged; wrapping them again would repeat the prefix.
 */
#include "app/commands/arguments.hpp"

#include "text/utf8.hpp"

namespace kestrune::app {

std::string describe_json(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::string:
            return "string \"" +
                   text::printable(value.get_ref<const std::string&>(), text::Quoting::json) + "\"";
        // Signed and unsigned integers read the same, so -1 gives "integer `-1`" and 1 gives
        // "integer `1`".
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "integer `" + value.dump() + "`";
        case Json::value_t::number_float:
            return "floating point `" + value.dump() + "`";
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

std::string Arguments::invalid(std::string_view key, std::string_view inner) const {
    return "invalid args `" + std::string(key) + "` for command `" + command_ +
           "`: " + std::string(inner);
}

std::expected<const Json*, std::string> Arguments::value(std::string_view key) const {
    // Must come before the std::get below, which throws if the payload holds bytes.
    if (std::holds_alternative<shell::Bytes>(payload_)) {
        return std::unexpected(invalid(key, "command " + command_ + " expected a value for key " +
                                                std::string(key) +
                                                " but the IPC call used a bytes payload"));
    }
    const Json& object = std::get<Json>(payload_);
    if (object.is_object()) {
        // The pointer refers into the payload, which this object holds only by reference, so it
        // must not outlive that payload. A null member counts as present.
        if (auto member = object.find(key); member != object.end()) return &*member;
    }
    // Also reached when the payload is JSON but not an object, such as an array or null.
    return std::unexpected(
        invalid(key, "command " + command_ + " missing required key " + std::string(key)));
}

std::expected<bool, std::string> Arguments::boolean(std::string_view key) const {
    auto member = value(key);
    if (!member) return std::unexpected(member.error());
    // No coercion: 1 fails with "invalid type: integer `1`, expected a boolean".
    if (!(*member)->is_boolean()) {
        return std::unexpected(
            invalid(key, "invalid type: " + describe_json(**member) + ", expected a boolean"));
    }
    return (*member)->get<bool>();
}

std::expected<std::string, std::string> Arguments::string(std::string_view key) const {
    auto member = value(key);
    if (!member) return std::unexpected(member.error());
    if (!(*member)->is_string()) {
        return std::unexpected(
            invalid(key, "invalid type: " + describe_json(**member) + ", expected a string"));
    }
    return (*member)->get<std::string>();
}

std::expected<shell::Channel, std::string> Arguments::channel(std::string_view key) const {
    auto member = value(key);
    if (!member) return std::unexpected(member.error());
    const Json& reference = **member;
    if (reference.is_object()) {
        auto id = reference.find(kChannelMember);
        // A negative or fractional id is refused, and the error then describes the whole object:
        // {"__channel__": -1} is reported as "map".
        if (id != reference.end() && id->is_number_unsigned()) {
            // The window id comes from the constructor, not from the payload; the page supplies
            // only the channel id.
            return shell::Channel{window_id_, id->get<std::uint64_t>()};
        }
    }
    return std::unexpected(
        invalid(key, "invalid type: " + describe_json(reference) + ", expected a channel"));
}

}  // namespace kestrune::app
