// The host side of the page bridge that every backend shares: how a request to the bridge
// endpoint becomes a page call (or its refusal), how the answer is written back, and the
// scripts that deliver events and channel messages to a page.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"
#include "shell/shell_options.hpp"

namespace kestrune::shell {

// One request to the bridge endpoint, as the engine delivered it.
struct BridgeRequest {
    std::string method;
    // The endpoint path after its "/", still percent-encoded.
    std::string encoded_command;
    // The Origin header the engine set; "" when there was none.
    std::string origin;
    // The media type of the body without its parameters; "" when there was none.
    std::string content_type;
    // Read only for calls that pass the permission check.
    std::move_only_function<std::string()> read_body;
};

// The listeners the current page of one window has registered; a new document starts with none.
// Ids are never reused within a window, so a late event for an old page reaches nobody.
class PageListeners {
  public:
    std::uint64_t add(std::string event);
    // One script per listener of `event`, in the order they were registered.
    std::vector<std::string> event_scripts(std::string_view event, const Json& payload) const;
    void clear() { listeners_.clear(); }

  private:
    std::map<std::string, std::vector<std::uint64_t>, std::less<>> listeners_;
    std::uint64_t next_ = 1;
};

// The script that hands `message` to the page's channel `channel`.
std::string channel_message_script(std::uint64_t channel, const Json& message);

// The response body of an answered call: {"ok":true,"value":...} or {"ok":false,"error":...}.
std::string answer_body(const Answer& answer);

// Judges one request of the window `label` (number `window_id`) and answers it exactly once:
// refused (not a POST, no origin or "null", or not allowed by `options.authorize`) with
// `options.refusal_text`; "listen" registers with `listeners`; every other command goes to
// `options.handle_call`.
void receive_bridge_request(const ShellOptions& options, Shell& shell, BridgeRequest request,
                            const std::string& label, std::uint64_t window_id,
                            PageListeners& listeners, std::move_only_function<void(Answer)> answer);

}  // namespace kestrune::shell
