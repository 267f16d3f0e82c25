#include "shell/page_bridge.hpp"

#include <utility>

#include "url/percent_encode.hpp"

namespace kestrune::shell {
namespace {

// Page data may hold invalid UTF-8; it is replaced rather than refused.
std::string json_text(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::uint64_t PageListeners::add(std::string event) {
    const std::uint64_t id = next_++;
    listeners_[std::move(event)].push_back(id);
    return id;
}

std::vector<std::string> PageListeners::event_scripts(std::string_view event,
                                                      const Json& payload) const {
    std::vector<std::string> scripts;
    auto listeners = listeners_.find(event);
    if (listeners == listeners_.end()) return scripts;
    const std::string name = Json(event).dump();
    const std::string data = json_text(payload);
    for (std::uint64_t id : listeners->second) {
        scripts.push_back("window.__KESTRUNE_IPC__.event(" + name + "," + std::to_string(id) + "," +
                          data + ")");
    }
    return scripts;
}

std::string channel_message_script(std::uint64_t channel, const Json& message) {
    return "window.__KESTRUNE_IPC__.message(" + std::to_string(channel) + "," + json_text(message) +
           ")";
}

std::string answer_body(const Answer& answer) {
    return json_text(answer ? Json{{"ok", true}, {"value", *answer}}
                            : Json{{"ok", false}, {"error", answer.error()}});
}

void receive_bridge_request(const ShellOptions& options, Shell& shell, BridgeRequest request,
                            const std::string& label, std::uint64_t window_id,
                            PageListeners& listeners,
                            std::move_only_function<void(Answer)> answer) {
    std::string command = url::percent_decode(request.encoded_command);
    const std::string& origin = request.origin;
    if (request.method != "POST" || origin.empty() || origin == "null" ||
        !options.authorize(command, label, origin)) {
        answer(std::unexpected(Json(options.refusal_text(command))));
        return;
    }

    std::string body = request.read_body ? request.read_body() : std::string();
    Payload payload;
    if (request.content_type == "text/plain") {
        Json value = Json::parse(body, nullptr, false);
        if (value.is_discarded()) {
            answer(std::unexpected(Json("the call's arguments are not valid JSON")));
            return;
        }
        payload = std::move(value);
    } else {
        payload = Bytes(body.begin(), body.end());
    }

    if (command == "listen") {
        const Json* args = std::get_if<Json>(&payload);
        if (!args || !args->is_object() || !args->contains("event") ||
            !(*args)["event"].is_string()) {
            answer(std::unexpected(Json("listen needs an event name")));
            return;
        }
        answer(Json(listeners.add((*args)["event"].get<std::string>())));
        return;
    }
    options.handle_call(shell, Call{std::move(command), std::move(payload), label, window_id,
                                    std::move(request.origin), std::move(answer)});
}

}  // namespace kestrune::shell
