/*
 * Checks a page's bridge request, turns it into a command call, and builds the scripts and JSON
 * text that go back to the page. receive_bridge_request() goes in order through the command name
 * and permission, the body's length, its JSON shape and the parsing. It answers `listen` itself by
 * registering an id with PageListeners, which event_script() later puts into the script for that
 * event. Other commands pass to options.handle_call together with the answer callback.
 */
#include "shell/page_bridge.hpp"

#include <utility>
#include <vector>

#include "json/json_shape.hpp"
#include "text/utf8.hpp"
#include "url/percent_encode.hpp"

namespace kestrune::shell {
namespace {

// Page data may hold invalid UTF-8; it is replaced rather than refused.
std::string json_text(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string too_long() {
    return "the call's arguments are longer than " + std::to_string(kMaxCallBodyBytes) + " bytes";
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

constexpr char kUnreadableBody[] = "the call's arguments could not be read";

// The longest command is 17 characters.
constexpr std::size_t kMaxEchoedNameCodePoints = 64;

constexpr json::ShapeLimits kArgumentLimits{.max_members = kMaxArgumentMembers,
                                            .max_depth = kMaxArgumentDepth,
                                            .repeated_members = json::RepeatedMembers::Refused};

std::string argument_fault_text(const json::ShapeFault& fault) {
    using Kind = json::ShapeFault::Kind;
    switch (fault.kind) {
        case Kind::TooManyMembers:
            return "the call's arguments have an object of more than " +
                   std::to_string(kMaxArgumentMembers) + " members";
        case Kind::RepeatedMember:
            return "the call's arguments repeat the member " + fault.detail;
        case Kind::TooDeep:
            return "the call's arguments nest deeper than " + std::to_string(kMaxArgumentDepth) +
                   " levels";
        case Kind::NotJson:
            break;
    }
    return "the call's arguments are not valid JSON";
}

}  // namespace

std::expected<std::string, std::string> decode_command_name(std::string_view encoded) {
    // A `%` needs two hex digits after it within the text: in "ab%4" it stands at 2 and 2 + 2 >=
    // 4, so the name is refused; "a%41" passes and becomes "aA".
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] == '%' && (i + 2 >= encoded.size() || !is_hex_digit(encoded[i + 1]) ||
                                  !is_hex_digit(encoded[i + 2]))) {
            return std::unexpected(std::string(encoded));
        }
    }
    std::string name = url::percent_decode(encoded);
    // Checked after decoding, since `%0A` is a line break only then. Without the cast, a signed
    // char would make bytes from 0x80 up negative, and names with non-ASCII letters would be
    // refused.
    for (char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) return std::unexpected(std::string(encoded));
    }
    return name;
}

std::expected<Payload, std::string> decode_arguments(std::string_view content_type,
                                                     std::string_view body) {
    if (body.size() > kMaxCallBodyBytes) return std::unexpected(too_long());
    // Only the exact type text/plain means JSON; with a parameter such as a charset added, the
    // body counts as raw bytes, to which the shape limits do not apply.
    if (content_type != "text/plain") return Bytes(body.begin(), body.end());
    // Works on the text, so an oversized or deeply nested value is refused before parse() builds
    // it in memory.
    if (auto shape = json::check_shape(body, kArgumentLimits); !shape) {
        return std::unexpected(argument_fault_text(shape.error()));
    }
    Json value = Json::parse(body, nullptr, false);
    if (value.is_discarded()) return std::unexpected("the call's arguments are not valid JSON");
    return Payload(std::move(value));
}

std::expected<std::string, BodyFault> AddressArguments::read(std::size_t limit) const {
    // A decoded byte takes one to three characters: past 3 * limit the value is too long
    // whatever it holds, and is not decoded at all.
    if (encoded.size() / 3 > limit) return std::unexpected(BodyFault::TooLong);
    std::string value = url::percent_decode(encoded);
    // With a limit of 10, 33 characters are refused above (33 / 3 = 11), but 32 get through
    // because 32 / 3 rounds down to 10. They decode to at least 11 bytes and are caught here.
    if (value.size() > limit) return std::unexpected(BodyFault::TooLong);
    return value;
}

// The text after the marker stays percent-encoded until read(): "j=%7B%7D" yields text/plain with
// "%7B%7D". A query with neither marker becomes empty bytes, not an error.
AddressArguments address_arguments(std::string_view query) {
    if (query.starts_with("j=")) return {"text/plain", std::string(query.substr(2))};
    if (query.starts_with("b=")) return {"application/octet-stream", std::string(query.substr(2))};
    return {"application/octet-stream", ""};
}

// One counter serves all events, so an id names one listener whatever its event. Adding the same
// event again gives a second id.
std::uint64_t PageListeners::add(std::string event) {
    const std::uint64_t id = next_++;
    listeners_[std::move(event)].push_back(id);
    return id;
}

std::optional<std::string> PageListeners::event_script(std::string_view event,
                                                       const Json& payload) const {
    auto listeners = listeners_.find(event);
    if (listeners == listeners_.end() || listeners->second.empty()) return std::nullopt;
    // Event "tick" with listeners 3 and 5 and a null payload gives
    // window.__KESTRUNE_IPC__.event("tick",[3,5],null). Dumping the name as JSON keeps a quote in
    // it from ending the string.
    return "window.__KESTRUNE_IPC__.event(" + Json(event).dump() + "," +
           Json(listeners->second).dump() + "," + json_text(payload) + ")";
}

std::string channel_message_script(std::uint64_t channel, const Json& message) {
    return "window.__KESTRUNE_IPC__.message(" + std::to_string(channel) + "," + json_text(message) +
           ")";
}

std::string answer_body(const Answer& answer) {
    return json_text(answer ? Json{{"ok", true}, {"value", *answer}}
                            : Json{{"ok", false}, {"error", answer.error()}});
}

namespace {

// `command` is tested first because *command needs a value. A browser sends the origin "null" for
// an opaque one, such as a sandboxed frame's, and it is refused like an empty one.
bool passes_permission_check(const ShellOptions& options,
                             const std::expected<std::string, std::string>& command,
                             std::string_view method, const std::string& label,
                             std::string_view origin) {
    return command && method == "POST" && !origin.empty() && origin != "null" &&
           options.authorize(*command, label, origin);
}

}  // namespace

bool preflight_allowed(const ShellOptions& options, std::string_view encoded_command,
                       std::string_view requested_method, const std::string& label,
                       std::string_view origin) {
    return passes_permission_check(options, decode_command_name(encoded_command), requested_method,
                                   label, origin);
}

// Each path either calls `answer` once or hands it on to handle_call. Permission comes before the
// body, so a refused request's arguments are not read.
void receive_bridge_request(const ShellOptions& options, Shell& shell, BridgeRequest request,
                            const std::string& label, std::uint64_t window_id,
                            PageListeners& listeners,
                            std::move_only_function<void(Answer)> answer) {
    auto command = decode_command_name(request.encoded_command);
    if (!passes_permission_check(options, command, request.method, label, request.origin)) {
        // The name is echoed as the page sent it, cut (no command name comes near the limit) and
        // printable.
        answer(std::unexpected(Json(options.refusal_text(text::printable(text::cut_to_code_points(
            command ? *command : command.error(), kMaxEchoedNameCodePoints))))));
        return;
    }

    auto body = request.read_body ? request.read_body(kMaxCallBodyBytes)
                                  : std::expected<std::string, BodyFault>();
    auto payload = body ? decode_arguments(request.content_type, *body)
                        : std::expected<Payload, std::string>(
                              std::unexpect,
                              body.error() == BodyFault::TooLong ? too_long() : kUnreadableBody);
    if (!payload) {
        answer(std::unexpected(Json(payload.error())));
        return;
    }

    if (*command == "listen") {
        // Null when the payload is raw bytes. contains() must come before [], which on a const
        // Json requires the member to exist.
        const Json* args = std::get_if<Json>(&*payload);
        if (!args || !args->is_object() || !args->contains("event") ||
            !(*args)["event"].is_string()) {
            answer(std::unexpected(Json("listen needs an event name")));
            return;
        }
        answer(Json(listeners.add((*args)["event"].get<std::string>())));
        return;
    }
    // The command, payload, origin and answer are moved away here and must not be used afterwards.
    options.handle_call(shell, Call{std::move(*command), std::move(*payload), label, window_id,
                                    std::move(request.origin), std::move(answer)});
}

}  // namespace kestrune::shell
