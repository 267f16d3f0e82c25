/*
 * Sets up the game site's routes on a server: the game page, the preload page, the data routes and
 * a fallback page for unknown addresses. The game page is a constant text completed once with the
 * portal's origin, and after that it is served unchanged. What varies in it happens in the
 * browser: its script reads the query, runs the chat and the title clock, and redraws the scene on
 * each animation frame. The data routes come from install_game_data, which receives the log and
 * the hold by reference.
 */
#include "game_site.hpp"

#include <string>

#include "game_data.hpp"
#include "html.hpp"
#include "preload_page.hpp"

namespace kestrune::devportal {

namespace {

// A stand-in for the game: an animated scene, a chat line (a text field to press F11 in), the
// three ways a game page leaves the site (a plain outside link, a blank-target link and a
// pop-up), a frame from the portal (another site) and a title that changes, so the game
// window's rules can be tried by hand and by tests. "__PORTAL__" is replaced by the portal's
// origin.
//
// The title follows the world's clock (one game hour every five seconds) unless the address's
// query (?titulo=TEXT) or the chat command "/titulo TEXT" sets one; both hand the text to
// document.title as given (the engine itself collapses its white space).
constexpr const char* kGamePage = R"html(<!doctype html>
<html lang="es">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Kestrune</title>
<style>
  html, body { margin: 0; height: 100%; overflow: hidden; background: #0b0d18; color: #ece6d2;
               font: 15px/1.4 system-ui, "Segoe UI", sans-serif; }
  canvas { position: fixed; inset: 0; width: 100%; height: 100%; display: block; }
  header { position: fixed; top: 0; left: 0; right: 0; display: flex; align-items: center;
           gap: 28px; padding: 14px 22px; background: linear-gradient(#0b0d18e0, #0b0d1800); }
  h1 { margin: 0; font: 600 28px/1 Georgia, serif; letter-spacing: .14em; color: #f0c36a; }
  nav { display: flex; gap: 18px; align-items: center; }
  nav a, nav button { color: #cfd6ff; font: inherit; background: none; border: 0; padding: 0;
                      cursor: pointer; text-decoration: underline; }
  #chat { position: fixed; left: 22px; bottom: 20px; width: 340px; }
  #mensajes { list-style: none; margin: 0 0 8px; padding: 0; font-size: 14px;
              text-shadow: 0 1px 2px #000; }
  #linea { width: 100%; box-sizing: border-box; padding: 8px 10px; border-radius: 6px;
           border: 1px solid #3a3f5c; background: #0b0d18cc; color: inherit; font: inherit; }
  #marca { position: fixed; right: 22px; bottom: 20px; font-size: 13px; opacity: .75; }
  #noticias { position: fixed; top: 70px; right: 22px; width: 300px; height: 110px;
              border: 1px solid #3a3f5c; border-radius: 8px; background: #141726; }
</style>
</head>
<body>
<canvas id="escena"></canvas>
<header>
  <h1>Kestrune</h1>
  <nav>
    <a id="portal" href="https://kestrune.ar/">Portal</a>
    <a id="foro" href="https://kestrune.ar/foro" target="_blank" rel="noopener">Foro</a>
    <button id="ayuda" type="button">Ayuda</button>
  </nav>
</header>
<div id="chat">
  <ul id="mensajes"><li>Sistema: bienvenido al mundo de Kestrune.</li></ul>
  <input id="linea" placeholder="Escribe en el chat y pulsa Enter" autocomplete="off">
</div>
<div id="marca"></div>
<iframe id="noticias" title="Novedades del portal" src="__PORTAL__/marco"></iframe>
<script>
'use strict';
document.getElementById('ayuda').addEventListener('click', () => {
  window.open('https://kestrune.ar/ayuda', '_blank');
});
document.getElementById('marca').textContent = window.kestrunePC
  ? 'Launcher de Kestrune ' + window.kestrunePC.version : 'En el navegador';

const pedido = new URLSearchParams(location.search).get('titulo');
let tituloFijo = pedido !== null;
let hora = 18;
function reloj() {
  if (tituloFijo) return;
  document.title = 'Kestrune · Midfast, ' + String(hora).padStart(2, '0') + ':00';
  hora = (hora + 1) % 24;
}
if (tituloFijo) document.title = pedido;
reloj();
setInterval(reloj, 5000);

const mensajes = document.getElementById('mensajes');
function decir(texto) {
  const li = document.createElement('li');
  li.textContent = texto;
  mensajes.append(li);
  while (mensajes.children.length > 6) mensajes.firstElementChild.remove();
}
document.getElementById('linea').addEventListener('keydown', (evento) => {
  const valor = evento.target.value;
  const texto = valor.trim();
  if (evento.key !== 'Enter' || evento.altKey || !texto) return;
  if (valor.startsWith('/titulo ')) {
    document.title = valor.slice('/titulo '.length);
    tituloFijo = true;
    decir('Sistema: título cambiado.');
  } else {
    decir('Tú: ' + texto);
  }
  evento.target.value = '';
});

// The scene: stars, two ridges drifting at different speeds, a turning rune circle and a bird.
const lienzo = document.getElementById('escena');
const ctx = lienzo.getContext('2d');
const estrellas = Array.from({length: 140}, () => [Math.random(), Math.random() * 0.6, Math.random() * 6]);
function ajustar() {
  lienzo.width = innerWidth * devicePixelRatio;
  lienzo.height = innerHeight * devicePixelRatio;
  ctx.setTransform(devicePixelRatio, 0, 0, devicePixelRatio, 0, 0);
}
addEventListener('resize', ajustar);
ajustar();

function cresta(t, base, alto, velocidad, color) {
  const w = innerWidth, h = innerHeight;
  ctx.fillStyle = color;
  ctx.beginPath();
  ctx.moveTo(0, h);
  for (let x = 0; x <= w; x += 8) {
    const u = x / w * 6 + t * velocidad;
    ctx.lineTo(x, h * base - alto * (Math.sin(u) * 0.6 + Math.sin(u * 2.3 + 1) * 0.3 + Math.sin(u * 5.1) * 0.1));
  }
  ctx.lineTo(w, h);
  ctx.fill();
}

function cuadro(ms) {
  const t = ms / 1000, w = innerWidth, h = innerHeight;
  const cielo = ctx.createLinearGradient(0, 0, 0, h);
  cielo.addColorStop(0, '#0b0d18');
  cielo.addColorStop(0.7, '#2a1d45');
  cielo.addColorStop(1, '#5a3050');
  ctx.fillStyle = cielo;
  ctx.fillRect(0, 0, w, h);
  for (const [x, y, fase] of estrellas) {
    ctx.globalAlpha = 0.4 + 0.6 * Math.abs(Math.sin(t * 0.8 + fase));
    ctx.fillStyle = '#fff';
    ctx.fillRect(x * w, y * h, 1.5, 1.5);
  }
  ctx.globalAlpha = 1;

  // Rune circle
  const cx = w * 0.62, cy = h * 0.42, r = Math.min(w, h) * 0.16;
  ctx.save();
  ctx.translate(cx, cy);
  ctx.rotate(t * 0.25);
  ctx.strokeStyle = '#f0c36a';
  ctx.shadowColor = '#f0c36a';
  ctx.shadowBlur = 18;
  ctx.lineWidth = 2;
  ctx.beginPath(); ctx.arc(0, 0, r, 0, Math.PI * 2); ctx.stroke();
  ctx.beginPath(); ctx.arc(0, 0, r * 0.78, 0, Math.PI * 2); ctx.stroke();
  for (let i = 0; i < 6; i++) {
    ctx.rotate(Math.PI / 3);
    ctx.beginPath();
    ctx.moveTo(0, -r * 0.78); ctx.lineTo(r * 0.07, -r * 0.92); ctx.lineTo(-r * 0.05, -r * 0.97);
    ctx.stroke();
  }
  ctx.restore();

  cresta(t, 0.78, h * 0.12, 0.02, '#1c1430');
  cresta(t + 40, 0.9, h * 0.08, 0.05, '#0f0b1c');

  // Bird
  const bx = ((t * 60) % (w + 200)) - 100, by = h * 0.3 + Math.sin(t * 0.9) * 30;
  const ala = Math.sin(t * 7) * 9;
  ctx.strokeStyle = '#d9c9a0';
  ctx.lineWidth = 2.5;
  ctx.beginPath();
  ctx.moveTo(bx - 16, by - ala); ctx.quadraticCurveTo(bx - 6, by - 4, bx, by);
  ctx.quadraticCurveTo(bx + 6, by - 4, bx + 16, by - ala);
  ctx.stroke();

  requestAnimationFrame(cuadro);
}
requestAnimationFrame(cuadro);
</script>
</body>
</html>
)html";

// Self-contained, with inline styles and no further requests, so it displays the same whatever
// address was asked for. Its link is the absolute path "/", because a relative one would be
// resolved against the unknown address and could lead to another missing page.
constexpr const char* kNotFoundPage = R"html(<!doctype html>
<html lang="es"><head><meta charset="utf-8"><title>Kestrune</title></head>
<body style="background:#0b0d18;color:#ece6d2;font-family:system-ui,sans-serif;padding:40px">
<h1>No encontramos esa página</h1><p><a style="color:#9fb3ff" href="/">Volver al juego</a></p>
</body></html>
)html";

}  // namespace

// Call this while the server is being set up, before it starts to listen. The settings are read
// only during the call, so they may be destroyed afterwards; the log and the hold are kept by
// reference in the chunk handlers. Nothing here starts or stops the server, and whoever shuts it
// down should call stop() on the hold first, so that waiting chunk requests can finish.
void install_game_site(httplib::Server& server, const GameSiteSettings& settings,
                       const RequestLog& log, ChunkHold& hold) {
    // A copy, because the constant cannot be edited. In the page's script, tituloFijo decides who
    // owns the title: a titulo parameter sets it at load, even when its text is empty, and
    // "/titulo " in the chat sets it later. From then on the five-second timer still fires but
    // returns at once. Otherwise the clock shows 18:00 at load, 19:00 after five seconds, and goes
    // from 23:00 to 00:00. The chat list keeps its last six lines.
    std::string game_page = kGamePage;
    const std::string placeholder = "__PORTAL__";
    // The marker occurs once in the page, in the frame's src, and only that occurrence is
    // replaced; if it were removed from the page, find() would return npos and replace() would
    // throw std::out_of_range at startup. The page adds "/marco" itself, so the origin must not
    // end in a slash. Escaping keeps a quote or an ampersand in the setting from breaking the
    // attribute. The header's links and the help button have fixed addresses and do not follow
    // this setting.
    game_page.replace(game_page.find(placeholder), placeholder.size(),
                      escape_html(settings.portal_origin));
    // Captured by value, since the local string is gone by the time requests arrive. The route
    // matches the path without its query, so "/?titulo=TEXT" lands here too and the parameter is
    // left to the page's script.
    server.Get("/", [game_page](const httplib::Request&, httplib::Response& response) {
        response.set_content(game_page, kHtml);
    });
    // Route patterns are regular expressions, so the dot is escaped to match only a literal dot.
    server.Get(R"(/precarga\.html)", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(kPreloadPage, kHtml);
    });
    install_game_data(server, settings.game_data_bytes, log, hold);
    // A server holds one error handler, so a later call would replace this one for all its routes.
    // The explicit type selects the form that returns whether the response was dealt with.
    server.set_error_handler(httplib::Server::HandlerWithResponse(
        [](const httplib::Request&, httplib::Response& response) {
            // Only a 404 that still has no body gets the page. That covers an unmatched address as
            // well as a chunk number past the end, where the chunk handler sets the status and
            // returns. A 404 with its own text, or another error such as 500, passes through
            // untouched.
            if (response.status != 404 || !response.body.empty()) {
                return httplib::Server::HandlerResponse::Unhandled;
            }
            // Sets the body and its type but not the status, so the client still receives 404.
            response.set_content(kNotFoundPage, kHtml);
            return httplib::Server::HandlerResponse::Handled;
        }));
}

}  // namespace kestrune::devportal
