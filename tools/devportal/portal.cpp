/*
 * Answers the portal's web pages and its JSON API, with the API's behaviour chosen by the
 * configured scenario. install_portal registers the routes; the page routes build their HTML
 * through portal_page, while the API routes pass a document function to answer_api, which decides
 * whether to send it, delay it, damage it or replace it with an error. Pages and documents are
 * made anew on each request from the current clock, so nothing is cached between them. Handlers
 * share one read-only Context per server, which refers to a log and a stop signal owned by the
 * caller. Both must outlive the server's threads.
 */
#include "portal.hpp"

#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <numbers>
#include <random>

#include "html.hpp"
#include "releases.hpp"
#include "updates.hpp"

namespace kestrune::devportal {

namespace {

using Clock = std::chrono::system_clock;
using Json = nlohmann::ordered_json;

// --- World status -------------------------------------------------------------------------

// Player counts drift on a slow wave with a little noise, so that a refresh visibly changes them.
int players(Clock::time_point now, double center, double swing, double period_seconds, double phase,
            int jitter) {
    // Handlers run on several worker threads and std::mt19937 is not safe to share between them,
    // so each thread seeds its own generator.
    thread_local std::mt19937 random{std::random_device{}()};
    // Time counts from the clock's epoch, not from program start, so the wave is the same for
    // requests at the same moment, whichever thread or server answers, and a restart does not
    // reset it.
    double t = std::chrono::duration<double>(now.time_since_epoch()).count();
    // With center 1234 and swing 48 the wave runs from 1186 to 1282; a jitter of 5 widens that to
    // 1181 to 1287.
    double wave = center + swing * std::sin(2 * std::numbers::pi * t / period_seconds + phase);
    // Both ends are included, and jitter must not be negative, because the distribution requires
    // its lower bound not to exceed the upper.
    int noise = std::uniform_int_distribution(-jitter, jitter)(random);
    // The floor at zero matters when swing plus jitter exceeds center; spanish_number also relies
    // on counts not being negative.
    return std::max(0, static_cast<int>(std::lround(wave)) + noise);
}

struct Worlds {
    int midfast;
    int slow;
};

// One clock reading serves both worlds, but the noise is drawn again on each call. The home page
// and /api/estado can therefore show slightly different counts at the same instant.
Worlds worlds_now() {
    auto now = Clock::now();
    return {players(now, 1234, 48, 600, 0.0, 5), players(now, 87, 9, 420, 1.3, 2)};
}

// The nested braces become JSON objects because each inner list is a pair starting with a string.
// The result looks like {"mundos":{"midfast":{"online":true,"players":1234},"slow":{...}}}, with
// keys in the order written, since ordered_json keeps insertion order.
Json estado_document() {
    Worlds worlds = worlds_now();
    return {{"mundos",
             {{"midfast", {{"online", true}, {"players", worlds.midfast}}},
              {"slow", {{"online", true}, {"players", worlds.slow}}}}}};
}

Json novedades_document() {
    return launcher_document(releases(Clock::now()));
}

// --- Pages --------------------------------------------------------------------------------

// "1234" -> "1.234", as Spanish writes thousands.
std::string spanish_number(int n) {
    // Expects zero or more, since a minus sign would be counted as a digit.
    std::string digits = std::to_string(n);
    // Works from right to left so that an inserted dot does not shift the positions still to come.
    // For "1234567", i is 4 and then 1, giving "1234.567" and then "1.234.567"; "123" starts at 0
    // and skips the loop.
    for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3)
        digits.insert(i, ".");
    return digits;
}

// portal_page copies this into each page, so no stylesheet route is needed. The class names are
// tied to the markup in the functions below and must be renamed together with it.
constexpr const char* kStyle = R"css(
:root { color-scheme: dark; }
* { box-sizing: border-box; }
body { margin: 0; background: #11131d; color: #e9e4d4;
       font: 16px/1.55 system-ui, "Segoe UI", Roboto, sans-serif; }
a { color: #9fb3ff; }
header { background: #1a1d2c; border-bottom: 1px solid #2b2f45; }
.barra { max-width: 940px; margin: 0 auto; padding: 14px 20px; display: flex; align-items: center;
         gap: 28px; flex-wrap: wrap; }
.marca { font: 700 22px/1 Georgia, "Times New Roman", serif; letter-spacing: .16em;
         color: #f0c36a; text-decoration: none; }
nav a { color: #c9cff5; text-decoration: none; margin-right: 18px; }
nav a:hover, nav a[aria-current] { color: #fff; border-bottom: 2px solid #f0c36a; }
main { max-width: 940px; margin: 0 auto; padding: 32px 20px 56px; }
h1 { font: 600 32px/1.2 Georgia, "Times New Roman", serif; margin: 0 0 12px; }
h2 { font: 600 22px/1.3 Georgia, "Times New Roman", serif; margin: 36px 0 14px; }
.entrada { font-size: 18px; color: #cfc9b8; max-width: 640px; }
.acciones { margin: 24px 0 8px; display: flex; gap: 12px; flex-wrap: wrap; }
.boton { display: inline-block; background: #f0c36a; color: #1d1606; padding: 10px 20px;
         border-radius: 8px; font-weight: 600; text-decoration: none; border: 0; font-size: 16px;
         cursor: pointer; }
.boton.secundario { background: transparent; color: #f0c36a; border: 1px solid #f0c36a; }
.tarjetas { display: grid; grid-template-columns: repeat(auto-fit, minmax(240px, 1fr)); gap: 16px; }
.tarjeta { background: #1a1d2c; border: 1px solid #2b2f45; border-radius: 10px; padding: 16px 18px; }
.tarjeta h3 { margin: 0 0 6px; font-size: 18px; }
.en-linea { color: #7fd68a; }
.detalle { color: #9a9fb8; font-size: 14px; }
.version { border-top: 1px solid #2b2f45; padding: 18px 0; }
.version h3 { margin: 0 0 2px; font-size: 19px; }
.chip { display: inline-block; background: #262a40; border-radius: 999px; padding: 2px 11px;
        margin: 8px 6px 0 0; font-size: 13px; color: #dcd6c4; }
.programada { color: #f0c36a; }
form { max-width: 420px; }
label { display: block; margin: 14px 0 4px; font-weight: 600; }
input[type=text], input[type=email], input[type=password] {
  width: 100%; padding: 9px 11px; border-radius: 6px; border: 1px solid #3a3f5c;
  background: #0c0e16; color: inherit; font: inherit; }
.casilla { font-weight: 400; display: flex; gap: 8px; align-items: center; }
footer { border-top: 1px solid #2b2f45; color: #8b90a8; font-size: 13px; }
footer p { max-width: 940px; margin: 0 auto; padding: 18px 20px; }
)css";

// The path is both the link target and the key that portal_page compares with the current page.
// Both strings go into the HTML unescaped, so they must already be valid markup.
struct NavItem {
    const char* path;
    const char* label;
};
constexpr NavItem kNav[] = {
    {"/", "Inicio"}, {"/actualizaciones", "Actualizaciones"}, {"/registro", "Crear cuenta"}};

// Wraps a body in the shared header, menu and footer. The title is escaped here but the body is
// inserted as it is, so callers must escape outside text before building it. An empty current
// matches no menu entry, which suits pages that are not in the menu.
std::string portal_page(std::string_view title, std::string_view current, std::string_view body) {
    std::string nav;
    for (const NavItem& item : kNav) {
        // The leading std::string makes the chain string concatenation; two plain literals could
        // not be added. The current == item.path test compares contents, as current is a
        // string_view.
        nav += std::string("<a href=\"") + item.path + "\"" +
               (current == item.path ? " aria-current=\"page\"" : "") + ">" + item.label + "</a>";
    }
    std::string page =
        "<!doctype html>\n<html lang=\"es\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<title>";
    page += escape_html(title);
    page += " · Kestrune</title>\n<style>";
    page += kStyle;
    page +=
        "</style>\n</head>\n<body>\n<header><div class=\"barra\">"
        "<a class=\"marca\" href=\"/\">KESTRUNE</a><nav>";
    page += nav;
    page += "</nav></div></header>\n<main>\n";
    page += body;
    page +=
        "\n</main>\n<footer><p>Portal de desarrollo de Kestrune: funciona solo en tu equipo y "
        "nada de lo que hagas aquí se guarda.</p></footer>\n</body>\n</html>\n";
    return page;
}

// A scheduled date takes precedence over a published one, and with neither the detail line stays
// empty. The version, title and highlights are escaped; the date text is not, because it may hold
// the span built here.
std::string release_html(const Release& release) {
    std::string when;
    if (release.programada) {
        // The date part of the ISO text; the hour is the same for every scheduled release.
        when = "<span class=\"programada\">Programada para el " +
               spanish_date(release.programada->substr(0, 10)) +
               ", 18:00 (hora de Argentina)</span>";
    } else if (release.fecha) {
        when = spanish_date(*release.fecha);
    }
    std::string html = "<article class=\"version\"><h3>Versión " + escape_html(release.version) +
                       ": " + escape_html(release.titulo) + "</h3><div class=\"detalle\">" + when +
                       "</div>";
    for (const std::string& destacado : release.destacados) {
        html += "<span class=\"chip\">" + escape_html(destacado) + "</span>";
    }
    return html + "</article>";
}

std::string home_page(const std::string& game_site_origin) {
    Worlds worlds = worlds_now();
    // Name and description are inserted unescaped, so pass literals or text that is already
    // escaped.
    auto world = [](const char* name, const char* description, int count) {
        return std::string("<div class=\"tarjeta\"><h3>") + name +
               "</h3><div class=\"en-linea\">● Abierto · " + spanish_number(count) +
               " jugadores conectados</div><div class=\"detalle\">" + description + "</div></div>";
    };
    // The page shows the first two releases through at(), so the list must hold at least two; a
    // shorter one would throw std::out_of_range instead of producing a page.
    std::vector<Release> list = releases(Clock::now());
    std::string body =
        "<h1>Bienvenido a Kestrune</h1>\n"
        "<p class=\"entrada\">Un juego de rol multijugador que se juega en el navegador. Explora "
        "el "
        "continente de Kestrune, únete a un gremio y enfréntate con tus amigos a los jefes de "
        "mundo.</p>\n<div class=\"acciones\"><a class=\"boton\" href=\"" +
        escape_html(game_site_origin) +
        "/\">Jugar ahora</a><a class=\"boton secundario\" href=\"/registro\">Crear una cuenta</a>"
        "</div>\n<h2>Estado de los mundos</h2>\n<div class=\"tarjetas\">" +
        world("Midfast", "Combate ágil y progresión rápida.", worlds.midfast) +
        world("Slow", "Para quienes disfrutan del camino largo.", worlds.slow) +
        "</div>\n<h2>Novedades</h2>\n" + release_html(list.at(0)) + release_html(list.at(1)) +
        "<p><a href=\"/actualizaciones\">Todas las actualizaciones</a></p>";
    return portal_page("Inicio", "/", body);
}

// Releases appear in the order releases() returns them. The introduction promises the most recent
// first, and no sorting is done here to ensure it.
std::string updates_page() {
    std::string body =
        "<h1>Actualizaciones</h1>\n<p class=\"entrada\">Lo nuevo en cada versión "
        "del juego, empezando por la más reciente.</p>\n";
    for (const Release& release : releases(Clock::now()))
        body += release_html(release);
    return portal_page("Actualizaciones", "/actualizaciones", body);
}

// The name "usuario" must match the parameter read by the POST route in install_portal. The length
// and required limits are applied by the browser; the route reads no other field.
std::string registration_page() {
    return portal_page("Crear cuenta", "/registro", R"html(<h1>Crear una cuenta</h1>
<p class="entrada">Con una cuenta guardas tus personajes y juegas en cualquier mundo.</p>
<form method="post" action="/registro">
  <label for="usuario">Nombre de usuario</label>
  <input type="text" id="usuario" name="usuario" required minlength="3" maxlength="20" autocomplete="username">
  <label for="correo">Correo electrónico</label>
  <input type="email" id="correo" name="correo" required autocomplete="email">
  <label for="clave">Contraseña</label>
  <input type="password" id="clave" name="clave" required minlength="8" autocomplete="new-password">
  <label class="casilla"><input type="checkbox" name="acepto" required> Acepto las normas de la comunidad</label>
  <div class="acciones"><button class="boton" type="submit">Crear cuenta</button></div>
</form>)html");
}

// The name comes straight from the submitted form and must be escaped here, because portal_page
// inserts the body unchanged. An empty name, which is also what a missing field yields, becomes
// "aventurero".
std::string registered_page(const std::string& user) {
    std::string name = user.empty() ? std::string("aventurero") : escape_html(user);
    return portal_page("Cuenta creada", "/registro",
                       "<h1>¡Te damos la bienvenida, " + name +
                           "!</h1>\n<p class=\"entrada\">Tu cuenta está lista. (Este es el portal "
                           "de desarrollo: la cuenta no se guarda en ningún sitio).</p>\n"
                           "<div class=\"acciones\"><a class=\"boton\" href=\"/\">Volver al "
                           "inicio</a></div>");
}

std::string chat_page() {
    return portal_page(
        "Chat de la comunidad", "",
        "<h1>Chat de la comunidad</h1>\n<p class=\"entrada\">En el portal de verdad, esta "
        "dirección es la invitación al chat de la comunidad. Aquí solo confirma que el enlace del "
        "launcher se abrió en el navegador.</p>");
}

// Builds just the HTML; the 404 status is already on the response when the error handler asks for
// this page.
std::string not_found_page() {
    return portal_page("Página no encontrada", "",
                       "<h1>Página no encontrada</h1>\n<p class=\"entrada\">Esa página no existe "
                       "o cambió de lugar.</p>\n<p><a href=\"/\">Volver al inicio</a></p>");
}

// --- API ----------------------------------------------------------------------------------

struct Context {
    // A copy owned by the Context, whereas the two members below are references. The caller's log
    // and stop signal must live until the server's threads have ended; run() joins them before
    // those locals go away.
    PortalSettings settings;
    const RequestLog& log;
    const Stopping& stopping;
};

// dump() without arguments writes compact JSON and throws if a string is not valid UTF-8.
void send_json(httplib::Response& response, const Json& document) {
    response.set_content(document.dump(), "application/json");
}

// Answers one API request as the scenario says; `document` makes the normal answer.
void answer_api(const Context& context, const httplib::Request& request,
                httplib::Response& response, const std::function<Json()>& document) {
    // There is no default case, so compilers that warn about unhandled enumerators can point here
    // when Scenario grows. The document is built just in the cases that send some of it.
    switch (context.settings.scenario) {
        // For the API these two are the same; update differs in the manifest route of
        // install_portal.
        case Scenario::normal:
        case Scenario::update:
            send_json(response, document());
            return;
        case Scenario::slow:
            // A true result means the server is stopping, so the handler gives up with 503 at
            // once. run() requests the stop before joining the threads, which keeps a slow request
            // from holding up shutdown for the full three seconds.
            if (context.stopping.wait_for(std::chrono::seconds(3))) {
                response.status = 503;
                return;
            }
            send_json(response, document());
            return;
        case Scenario::status503:
            response.status = 503;
            response.set_content("El portal está en mantenimiento.\n", "text/plain; charset=utf-8");
            return;
        case Scenario::status599:
            response.status = 599;
            response.set_content("Respuesta sin nombre estándar.\n", "text/plain; charset=utf-8");
            return;
        case Scenario::redirect:
            response.status = 302;
            // The target includes the query, so "/api/estado?x=1" leads to "/v2/api/estado?x=1".
            // The /v2 routes do not go through answer_api, so the client follows one redirect and
            // not a loop.
            response.set_header("Location", "/v2" + request.target);
            return;
        case Scenario::hang:
            // Read, never answered: the client's own time limit has to end the exchange.
            context.log.unanswered(request);
            // Keeps one of the server's worker threads occupied until shutdown. The 503 below
            // exists so the handler can return then and let the thread be joined.
            context.stopping.wait();
            response.status = 503;
            return;
        case Scenario::malformed: {
            // The first half of the bytes is sent with the JSON type and no error status, so the
            // failure shows up when the client parses it. The status document with 1234 and 87
            // players is 89 bytes long; the 44 bytes kept end inside the key "players", before its
            // closing quote.
            std::string text = document().dump();
            response.set_content(text.substr(0, text.size() / 2), "application/json");
            return;
        }
    }
}

}  // namespace

// Call this before the server starts listening. run() calls it once for each portal listener, IPv4
// and possibly IPv6, with the same log and stop signal, so one stop request releases the waiting
// handlers of both.
void install_portal(httplib::Server& server, PortalSettings settings, const RequestLog& log,
                    const Stopping& stopping) {
    // The handlers outlive this function, so they hold the Context through a shared pointer. It is
    // const because worker threads read it at the same time without a lock.
    auto context = std::make_shared<const Context>(Context{std::move(settings), log, stopping});

    const std::pair<const char*, Json (*)()> api[] = {{"/api/estado", estado_document},
                                                      {"/api/launcher", novedades_document}};
    for (const auto& [path, document] : api) {
        // The document pointer is captured by value because the api array is a local that is gone
        // when requests arrive.
        server.Get(path, [context, document](const httplib::Request& request,
                                             httplib::Response& response) {
            answer_api(*context, request, response, document);
        });
        // Where the redirect scenario points: always the plain document.
        server.Get(std::string("/v2") + path,
                   [document](const httplib::Request&, httplib::Response& response) {
                       send_json(response, document());
                   });
    }

    // The update manifest. The update scenario publishes the development release; otherwise it
    // answers 204 No Content, or with --manifest serves that file, read on every request so a
    // test can rewrite it meanwhile.
    server.Get(R"(/descargas/windows/latest\.json)",
               [context](const httplib::Request& request, httplib::Response& response) {
                   // Checked before the manifest setting, so in the update scenario a file given
                   // with --manifest is not used.
                   if (context->settings.scenario == Scenario::update) {
                       return serve_update_manifest(request, response);
                   }
                   if (!context->settings.manifest) {
                       response.status = 204;
                       return;
                   }
                   std::ifstream file(*context->settings.manifest, std::ios::binary);
                   // A configured file that cannot be opened gives 500 and not 204, so a wrong
                   // path is not mistaken for having no update.
                   if (!file) {
                       response.status = 500;
                       response.set_content("manifest unreadable\n", "text/plain");
                       return;
                   }
                   // The braces matter: with parentheses this could be read as a function
                   // declaration. The content is sent as it stands, without checking that it is
                   // JSON, so a test may serve a broken manifest too.
                   std::string text{std::istreambuf_iterator<char>(file), {}};
                   response.set_content(text, "application/json");
               });

    // httplib tries routes in the order they were registered, so the manifest route above is
    // matched ahead of those added here.
    install_update_downloads(server);

    server.Get("/", [context](const httplib::Request&, httplib::Response& response) {
        response.set_content(home_page(context->settings.game_site_origin), kHtml);
    });
    server.Get("/actualizaciones", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(updates_page(), kHtml);
    });
    server.Get("/registro", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(registration_page(), kHtml);
    });
    // The same path as the form page, told apart by method. httplib decodes the form body into
    // parameters, and nothing is stored; the name is used for the greeting and then dropped.
    server.Post("/registro", [](const httplib::Request& request, httplib::Response& response) {
        response.set_content(registered_page(request.get_param_value("usuario")), kHtml);
    });
    server.Get("/chat", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(chat_page(), kHtml);
    });

    // The explicit type selects the overload whose handler reports whether it dealt with the
    // response. An unknown path arrives as 404 with an empty body and gets the page, while the 503
    // of a stopped slow request has an empty body too but is left alone because of its status.
    server.set_error_handler(httplib::Server::HandlerWithResponse(
        [](const httplib::Request&, httplib::Response& response) {
            // Only the router's own 404: API scenario statuses keep their bodies.
            if (response.status != 404 || !response.body.empty()) {
                return httplib::Server::HandlerResponse::Unhandled;
            }
            response.set_content(not_found_page(), kHtml);
            return httplib::Server::HandlerResponse::Handled;
        }));
}

}  // namespace kestrune::devportal
