// WebView2 serves custom content only from http(s) hosts: the app scheme and the bridge are
// virtual hosts under .localhost, answered by the backend and never looked up. What the backend
// makes of their requests, apart from the engine's objects.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/shell.hpp"
#include "shell/shell_options.hpp"

namespace kestrune::shell::webview2 {

inline constexpr std::string_view kAppHostAddress = "http://kestrune.localhost/";
inline constexpr std::string_view kAppSchemeAddress = "kestrune://localhost/";
inline constexpr std::string_view kBridgeEndpoint = "http://ipc.localhost/";
inline constexpr const wchar_t* kAppHostFilter = L"http://kestrune.localhost/*";
inline constexpr const wchar_t* kBridgeFilter = L"http://ipc.localhost/*";

// The scripts every document of a window runs at its creation, in order: the bridge, then the
// window's own script. Both only in the top-level frame.
std::vector<std::string> document_scripts(const WindowAttributes& attributes);

// "text/plain;charset=UTF-8" -> "text/plain".
std::string media_type(std::string_view value);

// The command of an address on the bridge endpoint, still percent-encoded, without its query
// or fragment.
std::string bridge_command(std::string_view uri);

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Reply {
    int status = 500;
    std::string reason;
    Headers headers;
    std::string body;
};

// A request to the app host ("http://kestrune.localhost/a"), answered by the app scheme's
// handler as "kestrune://localhost/a".
Reply app_reply(const ShellOptions& options, std::string_view method, std::string_view uri);

// A request of ours left with no response would go on to the network, where any local server
// on the address could answer in our place: a failed answer is a bare 500.
Reply failure_reply();

// An answered call, granted to its calling origin (no grant without one: "null" would be one
// for every opaque origin).
Reply call_reply(std::string_view origin, const Answer& answer);

// A preflight passes exactly when the call it announces would pass the permission check; a
// refused one gets no CORS grant, so the engine never sends the call.
Reply preflight_reply(const ShellOptions& options, std::string_view command,
                      std::string_view requested_method, const std::string& label,
                      std::string_view origin);

}  // namespace kestrune::shell::webview2
