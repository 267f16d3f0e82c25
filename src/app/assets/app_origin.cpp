// Until the launcher page's own files are embedded, the app origin serves a small page that
// shows the bridge working: the version, the settings and an event listener.
#include "app/assets/app_origin.hpp"

#include <string_view>

#include "app/config/config.hpp"

namespace kestrune::app {

namespace {

constexpr std::string_view kIndex = R"HTML(<!doctype html>
<html lang="es"><head><meta charset="utf-8"><title>Kestrune</title>
<script src="bridge-check.js" defer></script></head>
<body><h1>Kestrune</h1><p id="version">…</p><p id="ajustes">…</p><p id="listen">…</p></body></html>
)HTML";

constexpr std::string_view kBridgeCheck = R"JS(const bridge = window.__KESTRUNE__;
const show = (id, text) => { document.getElementById(id).textContent = text; };
bridge.invoke('version').then((v) => show('version', 'Kestrune ' + v), (e) => show('version', e));
bridge.invoke('leer_ajustes').then((a) => show('ajustes', JSON.stringify(a)), (e) => show('ajustes', e));
bridge.listen('precarga', () => {}).then(() => show('listen', 'listen ok'), (e) => show('listen', e));
)JS";

shell::AppResponse file(std::string_view type, std::string_view body) {
    shell::AppResponse response;
    response.headers = {{"Content-Type", std::string(type)},
                        {"Content-Security-Policy", std::string(config::kSecurityPolicy)}};
    response.body = body;
    return response;
}

}  // namespace

shell::AppResponse serve_app_request(const shell::AppRequest& request) {
    if (request.uri.ends_with("/bridge-check.js")) return file("text/javascript", kBridgeCheck);
    return file("text/html", kIndex);
}

}  // namespace kestrune::app
