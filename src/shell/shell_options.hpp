// What the program gives a window shell backend: its identity, the app scheme's handler, the
// permission check and the command handler behind the page bridge.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app_scheme.hpp"
#include "shell/shell.hpp"

namespace kestrune::shell {

struct ShellOptions {
    // Names the web data and cache folders where the backend chooses them (WebKitGTK).
    std::string identifier;
    // Serves kestrune://localhost.
    AppSchemeHandler app_scheme;
    // Decides every page call (and event listening, as the command "listen") by command, window
    // label and the calling frame's origin. Refused calls never reach `handle_call`.
    std::function<bool(std::string_view command, std::string_view label, std::string_view origin)>
        authorize;
    std::function<std::string(std::string_view command)> refusal_text;
    std::function<void(Shell&, Call)> handle_call;
    // Downloads that pages start are never saved: the engine's download is cancelled before it
    // writes anything, and its address comes here (the launcher hands an http or https address
    // to the system browser, which has a download manager of its own, and drops any other).
    // Empty: the address goes nowhere.
    std::function<void(std::string_view address)> on_download;
    // Switches for the engine's browser process, where the engine takes them (WebView2).
    std::string browser_arguments;
    // Accepted in addition to the system's certificate store (development and test builds):
    // a server certificate as PEM text, and the hosts it may serve.
    std::string extra_certificate_pem;
    std::vector<std::string> extra_certificate_hosts;
};

}  // namespace kestrune::shell
