// The host side of the page bridge that every backend shares: how a request to the bridge
// endpoint becomes a page call (or its refusal), how the answer is written back, and the
// scripts that deliver events and channel messages to a page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"
#include "shell/shell_options.hpp"

namespace kestrune::shell {

// The longest call body the host reads. The largest call the pages make is a few hundred bytes
// (a settings object, a progress report); 1 MiB leaves ample room and bounds the host's memory.
inline constexpr std::size_t kMaxCallBodyBytes = std::size_t{1} << 20;
// The most members one object of a call's arguments may have (no command takes more than four),
// and the deepest nesting (no command goes past two levels). Both bound the cost of decoding.
inline constexpr std::size_t kMaxArgumentMembers = 64;
inline constexpr std::size_t kMaxArgumentDepth = 32;

// The command name in an endpoint path ("pantalla%5Fcompleta" -> "pantalla_completa"). Error:
// the path as sent, when it holds a bad escape or decodes to a control character.
std::expected<std::string, std::string> decode_command_name(std::string_view encoded);

// A call's arguments from its body: JSON for "text/plain", bytes for anything else. Error: the
// text the call is refused with (invalid JSON, too long, an object with too many members or a
// repeated member, too deep). Costs O(n log n) at worst in the body's length.
std::expected<Payload, std::string> decode_arguments(std::string_view content_type,
                                                     std::string_view body);

// Why a call's body was not read: longer than the limit, or the engine's stream failed (a cut
// body is never decoded).
enum class BodyFault { TooLong, Unreadable };

// A call's arguments as the address transport carries them, from the query of its address:
// "j=" and percent-encoded JSON ("text/plain"), "b=" and percent-encoded bytes
// ("application/octet-stream"); any other query, or none, carries no arguments (an empty bytes
// payload). `read` gives the decoded value, or TooLong once it passes `limit` bytes.
struct AddressArguments {
    std::string content_type;
    std::string encoded;
    std::expected<std::string, BodyFault> read(std::size_t limit) const;
};
AddressArguments address_arguments(std::string_view query);

// One request to the bridge endpoint, as the engine delivered it.
struct BridgeRequest {
    std::string method;
    // The endpoint path after its "/", still percent-encoded.
    std::string encoded_command;
    // The Origin header the engine set; "" when there was none.
    std::string origin;
    // The media type of the body without its parameters; "" when there was none.
    std::string content_type;
    // Read only for calls that pass the permission check: at most `limit` bytes.
    std::move_only_function<std::expected<std::string, BodyFault>(std::size_t limit)> read_body;
};

// The listeners the current page of one window has registered; a new document starts with none.
// Ids are never reused within a window, so a late event for an old page reaches nobody.
class PageListeners {
  public:
    std::uint64_t add(std::string event);
    // One script that hands `payload` to every listener of `event`, in the order they were
    // registered; none when the page has no listener of it. One evaluation per event rather than
    // one per listener: a page that reports fast costs its receiver half as many with two.
    std::optional<std::string> event_script(std::string_view event, const Json& payload) const;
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
// refused (a bad command name, not a POST, no origin or "null", or not allowed by
// `options.authorize`) with `options.refusal_text` of the name as sent; arguments that do not
// decode with their text; "listen" registers with `listeners`; every other command goes to
// `options.handle_call`.
void receive_bridge_request(const ShellOptions& options, Shell& shell, BridgeRequest request,
                            const std::string& label, std::uint64_t window_id,
                            PageListeners& listeners, std::move_only_function<void(Answer)> answer);

// A CORS preflight for a call is let through exactly when the call itself would pass the
// permission check (the same rules as above, for the method the preflight names).
bool preflight_allowed(const ShellOptions& options, std::string_view encoded_command,
                       std::string_view requested_method, const std::string& label,
                       std::string_view origin);

}  // namespace kestrune::shell
