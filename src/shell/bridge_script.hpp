#pragma once

#include <string>
#include <string_view>

namespace kestrune::shell {

// The page side of the bridge, injected at document start into the top frame of every page:
// window.__KESTRUNE__ = { invoke(command, args), listen(event, handler), Channel }.
// Calls travel as POST <endpoint><command> ("ipc://localhost/" on WebKitGTK,
// "http://ipc.localhost/" on WebView2); a string body is JSON, any other body is a bytes
// payload. The host answers {"ok": true, "value": ...} or {"ok": false, "error": ...} and
// delivers events and channel messages through window.__KESTRUNE_IPC__.
std::string bridge_script(std::string_view endpoint);

}  // namespace kestrune::shell
