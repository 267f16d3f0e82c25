/*
 * Builds a one-release news page at /marco on each request, from the query's number, the current
 * time and the release list. Nothing is kept between requests, so the reader's position lives only
 * in the address of the next link.
 */
#include "frame.hpp"

#include <chrono>
#include <cstdlib>
#include <string>

#include "html.hpp"
#include "releases.hpp"

namespace kestrune::devportal {

namespace {

constexpr const char* kFrameStyle = R"css(
body { margin: 0; padding: 10px 12px; background: #141726; color: #e9e4d4;
       font: 13px/1.4 system-ui, "Segoe UI", sans-serif; }
.titulo { margin: 0 0 4px; font-weight: 600; }
.detalle { margin: 0 0 8px; color: #9a9fb8; }
a { color: #9fb3ff; }
)css";

// "?n=K" shows the K-th release (1 is the newest), wrapping around.
std::string frame_page(const httplib::Request& request) {
    auto list = releases(std::chrono::system_clock::now());
    // A missing or non-numeric n parses as 0 and becomes 1, since the index below subtracts one
    // from an unsigned number.
    std::size_t n = std::strtoul(request.get_param_value("n").c_str(), nullptr, 10);
    if (n == 0) n = 1;
    const Release& release = list.at((n - 1) % list.size());
    // programada wins over fecha; with neither, the detail line is empty.
    std::string when = release.programada
                           ? "Programada para el " + spanish_date(release.programada->substr(0, 10))
                       : release.fecha ? spanish_date(*release.fecha)
                                       : std::string();
    // The next link is not wrapped here: with three releases, n = 3 links to 4, and (4 - 1) % 3
    // gives index 0 again.
    return "<!doctype html>\n<html lang=\"es\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<title>Novedades · Kestrune</title>\n<style>" +
           std::string(kFrameStyle) + "</style>\n</head>\n<body>\n<p class=\"titulo\">Versión " +
           escape_html(release.version) + ": " + escape_html(release.titulo) +
           "</p>\n<p class=\"detalle\">" + escape_html(when) +
           "</p>\n<a id=\"siguiente\" href=\"/marco?n=" + std::to_string(n + 1) +
           "\">Siguiente</a> · <a id=\"portal\" href=\"/actualizaciones\" target=\"_top\">Ver en "
           "el portal</a>\n</body>\n</html>\n";
}

}  // namespace

void install_frame(httplib::Server& server) {
    server.Get("/marco", [](const httplib::Request& request, httplib::Response& response) {
        response.set_content(frame_page(request), kHtml);
    });
}

}  // namespace kestrune::devportal
