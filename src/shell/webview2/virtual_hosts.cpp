/*
 * Turns requests for the app's host and the bridge endpoint into replies, and prepares the scripts
 * injected into each document. App requests go to the app_scheme handler under its own address,
 * while bridge calls and their preflights get their headers and status here.
 */
#include "shell/webview2/virtual_hosts.hpp"

#include "net/text.hpp"
#include "shell/bridge_script.hpp"
#include "shell/page_bridge.hpp"
#include "url/ascii.hpp"

namespace kestrune::shell::webview2 {
namespace {

// The document scripts run in every frame. A block keeps the script's top-level declarations
// global, as they would be unguarded; window.top cannot be replaced by the page, and nothing of
// the page has run yet.
std::string top_frame_only(std::string_view script) {
    // The newline before the closing brace keeps a script that ends in a line comment from
    // swallowing it.
    return "if (window === window.top) {\n" + std::string(script) + "\n}\n";
}

}  // namespace

std::vector<std::string> document_scripts(const WindowAttributes& attributes) {
    std::vector<std::string> scripts{
        top_frame_only(bridge_script(kBridgeEndpoint, CallTransport::Body))};
    if (!attributes.initialization_script.empty()) {
        scripts.push_back(top_frame_only(attributes.initialization_script));
    }
    return scripts;
}

std::string media_type(std::string_view value) {
    // Without a semicolon, find gives npos and the whole value is taken. "Text/HTML;
    // charset=utf-8" becomes "text/html".
    std::string type(net::trim_whitespace(value.substr(0, value.find(';'))));
    for (char& c : type)
        c = url::to_ascii_lower(c);
    return type;
}

std::string bridge_command(std::string_view uri) {
    // The caller must have matched the endpoint already: its length is cut off without a
    // comparison, and a shorter uri makes substr throw.
    const std::string_view command = uri.substr(kBridgeEndpoint.size());
    return std::string(command.substr(0, command.find_first_of("?#")));
}

Reply app_reply(const ShellOptions& options, std::string_view method, std::string_view uri) {
    AppResponse served = options.app_scheme(AppRequest{
        std::string(method),
        std::string(kAppSchemeAddress) + std::string(uri.substr(kAppHostAddress.size()))});
    return {served.status, std::move(served.reason), std::move(served.headers),
            std::move(served.body)};
}

Reply failure_reply() {
    return {500, "Internal Server Error", {{"Cache-Control", "no-store"}}, ""};
}

Reply call_reply(std::string_view origin, const Answer& answer) {
    Headers headers{{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
    if (!origin.empty()) headers.emplace_back("Access-Control-Allow-Origin", origin);
    // The status is 200 whatever the answer; its outcome travels in the body.
    return {200, "OK", std::move(headers), answer_body(answer)};
}

Reply preflight_reply(const ShellOptions& options, std::string_view command,
                      std::string_view requested_method, const std::string& label,
                      std::string_view origin) {
    // A refusal carries no Access-Control headers, so the browser does not send the actual call.
    if (!preflight_allowed(options, command, requested_method, label, origin)) {
        return {403, "Forbidden", {{"Cache-Control", "no-store"}}, ""};
    }
    return {204,
            "No Content",
            {{"Access-Control-Allow-Origin", std::string(origin)},
             {"Access-Control-Allow-Methods", "POST"},
             {"Access-Control-Allow-Headers", "Content-Type"},
             {"Cache-Control", "no-store"}},
            ""};
}

}  // namespace kestrune::shell::webview2
