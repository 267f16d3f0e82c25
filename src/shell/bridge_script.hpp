#pragma once

#include <string>
#include <string_view>

namespace kestrune::shell {

// Where a call's arguments travel.
enum class CallTransport {
    // In the body: a string body is JSON, any other body is a bytes payload (WebView2).
    Body,
    // In the address, after the command: "?j=" and the JSON ("%" and "#" escaped, the rest
    // percent-encoded by the engine's address parser as a query needs), or "?b=" and the bytes
    // percent-encoded. The body is never read: WebKitGTK's UI process crashes when it is
    // handed the body of a request that holds a Blob, which any page can send.
    Address,
};

// The page side of the bridge, injected at document start into the top frame of every page:
// window.__KESTRUNE__ = { invoke(command, args), listen(event, handler), Channel }.
// Calls travel as POST <endpoint><command> ("ipc://localhost/" on WebKitGTK,
// "http://ipc.localhost/" on WebView2), their arguments as `transport` says. The host answers
// {"ok": true, "value": ...} or {"ok": false, "error": ...} and delivers events and channel
// messages through window.__KESTRUNE_IPC__.
std::string bridge_script(std::string_view endpoint, CallTransport transport);

}  // namespace kestrune::shell
