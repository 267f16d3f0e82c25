// Test bench of the launcher page: Debian's chromium driven by playwright-core, the page
// served from ui/ on a made-up origin under the same Content-Security-Policy the host sends,
// and a fake host bridge that records every command and answers as each test says.

import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const RAIZ = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const UI = join(RAIZ, 'ui');
export const CAPTURAS = join(RAIZ, 'build', 'page-screenshots');
export const ORIGEN = 'http://launcher.test';
export const PORTAL = 'https://kestrune.ar';
export const CHAT = 'https://discord.gg/kestrune';
const LOGO = join(RAIZ, 'build', 'default', 'generated', 'ui', 'img', 'logo.webp');
const FUENTES = {
  '/fonts/cinzel.woff2': join(RAIZ, 'node_modules/@fontsource-variable/cinzel/files/cinzel-latin-wght-normal.woff2'),
  '/fonts/inter.woff2': join(RAIZ, 'node_modules/@fontsource-variable/inter/files/inter-latin-wght-normal.woff2'),
};
export const HAY_LOGO = existsSync(LOGO);
if (!HAY_LOGO) {
  console.log(`# ${LOGO} is not there (not generated yet): the page gets 404 for img/logo.webp`);
}

// The page's own files are read once per test file: a run sees one version of them.
const script = readFileSync(join(UI, 'launcher.js'));
const HASH = `'sha256-${createHash('sha256').update(script).digest('base64')}'`;
export const POLITICA =
  "default-src 'self'; img-src 'self' data:; style-src 'self'; font-src 'self'; " +
  `script-src 'self' ${HASH}; connect-src ipc:`;
export const HTML = readFileSync(join(UI, 'index.html'), 'utf8')
  .replaceAll('{{PORTAL}}', PORTAL)
  .replaceAll('{{CHAT}}', CHAT);

const ARCHIVOS = {
  '/': { tipo: 'text/html', cuerpo: HTML, politica: true },
  '/index.html': { tipo: 'text/html', cuerpo: HTML, politica: true },
  '/launcher.js': { tipo: 'text/javascript', cuerpo: script },
  '/launcher.css': { tipo: 'text/css', cuerpo: readFileSync(join(UI, 'launcher.css')) },
  '/fonts/cinzel.woff2': { tipo: 'font/woff2', cuerpo: readFileSync(FUENTES['/fonts/cinzel.woff2']) },
  '/fonts/inter.woff2': { tipo: 'font/woff2', cuerpo: readFileSync(FUENTES['/fonts/inter.woff2']) },
  ...(HAY_LOGO ? { '/img/logo.webp': { tipo: 'image/webp', cuerpo: readFileSync(LOGO) } } : {}),
};

export const INICIO = Date.parse('2025-03-01T15:00:00Z');
export const VENTANA = { width: 1000, height: 620 };

// What the host answers when a test says nothing else. Each answer is one of
//   { valor }   resolve with that value,
//   { error }   reject with that value,
//   'espera'    stay pending until the test settles it with `responder`,
// or a list of them, used one per call (the last one repeats).
export const RESPUESTAS = {
  leer_ajustes: { valor: { pantalla_completa: false, minimizar_al_jugar: true } },
  guardar_ajustes: { valor: null },
  estado: { valor: { mundos: { midfast: { online: true, players: 12 }, slow: { online: true, players: 3 } } } },
  novedades: { valor: { versiones: [] } },
  version: { valor: '1.0.3' },
  actualizar: { valor: null },
  precarga: { valor: null },
  cancelar_precarga: { valor: null },
  jugar: { valor: null },
  abrir_afuera: { valor: null },
};

// Runs in the page before its script: the host bridge, as the page sees it.
function puenteFalso(respuestas) {
  const llamadas = [];
  const pendientes = [];
  const oyentes = [];
  const canales = [];
  const usadas = {};
  class Channel {
    constructor() {
      this.onmessage = null;
      canales.push(this);
    }
  }
  const registrar = (args) =>
    args === undefined
      ? undefined
      : JSON.parse(JSON.stringify(args, (_, valor) => (valor instanceof Channel ? '[canal]' : valor)));
  const acordar = (respuesta, resolver, rechazar) => {
    if ('error' in respuesta) rechazar(respuesta.error);
    else resolver(respuesta.valor);
  };
  window.__KESTRUNE__ = {
    invoke(command, args) {
      llamadas.push({ command, args: registrar(args) });
      const lista = [].concat(respuestas[command] ?? 'espera');
      const vez = usadas[command] ?? 0;
      usadas[command] = vez + 1;
      const respuesta = lista[Math.min(vez, lista.length - 1)];
      return new Promise((resolver, rechazar) => {
        if (respuesta === 'espera') pendientes.push({ command, resolver, rechazar });
        else acordar(respuesta, resolver, rechazar);
      });
    },
    listen(event, handler) {
      oyentes.push({ event, handler });
      return Promise.resolve(oyentes.length);
    },
    Channel,
  };
  window.__banco = {
    llamadas,
    canales,
    violaciones: [],
    emitir(event, payload) {
      for (const [i, oyente] of oyentes.entries()) {
        if (oyente.event === event) oyente.handler({ event, id: i + 1, payload });
      }
    },
    responder(command, respuesta) {
      const i = pendientes.findIndex((p) => p.command === command);
      if (i < 0) throw new Error(`no call to ${command} is waiting`);
      const [pendiente] = pendientes.splice(i, 1);
      acordar(respuesta, pendiente.resolver, pendiente.rechazar);
    },
  };
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__banco.violaciones.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
}

const LANZAMIENTO = {
  executablePath: '/usr/bin/chromium',
  args: [
    '--no-sandbox',
    '--disable-gpu',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--no-first-run',
  ],
  timeout: 20_000,
};

// A browser tab with the page's files routed, no network, the clock frozen from the first
// moment (time moves only when a test runs it) and a record of what went wrong.
async function nuevaPestana(navegador, zona) {
  const contexto = await navegador.newContext({
    viewport: VENTANA,
    locale: 'es-AR',
    ...(zona ? { timezoneId: zona } : {}),
  });
  return prepararPestana(contexto);
}

async function prepararPestana(contexto) {
  contexto.setDefaultTimeout(5_000);
  const page = await contexto.newPage();
  const pestana = { contexto, page, pedidos: [], errores: [] };
  page.on('pageerror', (e) => pestana.errores.push(`pageerror: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    if (!HAY_LOGO && m.location().url.endsWith('/img/logo.webp')) return;
    pestana.errores.push(`console: ${m.text()}`);
  });
  await page.route('**/*', (ruta) => {
    const url = new URL(ruta.request().url());
    pestana.pedidos.push(url.href);
    const archivo = url.origin === ORIGEN ? ARCHIVOS[url.pathname] : undefined;
    if (!archivo) return ruta.fulfill({ status: 404, contentType: 'text/plain', body: 'no está' });
    const headers = { 'content-type': archivo.tipo };
    if (archivo.politica) headers['content-security-policy'] = POLITICA;
    return ruta.fulfill({ status: 200, headers, body: archivo.cuerpo });
  });
  await page.clock.install({ time: INICIO });
  await page.clock.pauseAt(INICIO + 1000);
  return pestana;
}

// The page's accessibility tree as chromium exposes it (CDP): the nodes not ignored under the
// element that `selector` names, or under the document.
async function arbolAccesible(page, selector) {
  const cdp = (page.__cdp ??= await page.context().newCDPSession(page));
  const { nodes } = await cdp.send('Accessibility.getFullAXTree');
  const porId = new Map(nodes.map((n) => [n.nodeId, n]));
  let raiz = nodes[0];
  if (selector) {
    const { root } = await cdp.send('DOM.getDocument', { depth: 0 });
    const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector });
    const { node } = await cdp.send('DOM.describeNode', { nodeId });
    raiz = nodes.find((n) => n.backendDOMNodeId === node.backendNodeId);
    if (!raiz) return [];
  }
  const visibles = [];
  const recorrer = (n) => {
    if (!n) return;
    if (!n.ignored) visibles.push(n);
    for (const hijo of n.childIds ?? []) recorrer(porId.get(hijo));
  };
  recorrer(raiz);
  return visibles;
}

// What a control is named and what a text reads, for each node of the tree.
const nombre = (n) => n.name?.value ?? '';

// What a test works with: the page and the fake host's controls.
function controles({ page, pedidos, errores }) {
  const b = {
    page,
    pedidos,
    errores,
    $: (selector) => page.locator(selector),
    llamadas: () => page.evaluate(() => window.__banco.llamadas),
    comandos: async () => (await b.llamadas()).map((l) => l.command),
    veces: async (comando) => (await b.comandos()).filter((c) => c === comando).length,
    // Sends the event "precarga" (or another) to the page's listeners.
    emitir: (payload, event = 'precarga') => page.evaluate(([e, p]) => window.__banco.emitir(e, p), [event, payload]),
    // Sends a message on the last channel the page created.
    mensaje: (m) => page.evaluate((valor) => window.__banco.canales.at(-1).onmessage(valor), m),
    // Settles the oldest pending call of a command.
    responder: (command, respuesta) => page.evaluate(([c, r]) => window.__banco.responder(c, r), [command, respuesta]),
    texto: (selector) => page.locator(selector).textContent(),
    avanzar: (ms) => page.clock.runFor(ms),
    // The accessibility tree (not ignored nodes) under `selector`, and the text assistive
    // technology reads there: its static texts, joined.
    arbol: (selector) => arbolAccesible(page, selector),
    dicho: async (selector) =>
      (await arbolAccesible(page, selector))
        .filter((n) => n.role?.value === 'StaticText')
        .map(nombre)
        .join(' '),
    // What the game-data line and Play show.
    linea: () =>
      page.evaluate(() => {
        const de = (id) => document.getElementById(id);
        return {
          texto: de('parche-texto').textContent,
          clase: de('parche').className,
          barra: de('parche-barra').hidden ? null : de('parche-relleno').style.width,
          jugar: !de('jugar').disabled,
          sinEsperar: !de('sin-esperar').hidden,
        };
      }),
    // What the footer's update line shows.
    pie: () =>
      page.evaluate(() => {
        const de = (id) => document.getElementById(id);
        return {
          texto: de('app-texto').textContent,
          clase: de('app').className,
          barra: de('app-barra').hidden ? null : de('app-relleno').style.width,
        };
      }),
  };
  return b;
}

const sinProblemas = (problemas) => assert.deepEqual(problemas, [], 'the page reported problems');

// A browser whose profile sets a minimum font size, as a player with low vision does in the
// browser's or the system's settings (chromium offers it only as a profile preference), with
// the page's window at `escala` device pixels per CSS pixel. A persistent context is the only way
// to give chromium a profile; it has the one tab the tests share.
async function contextoConLetraMinima(letraMinima, escala) {
  const perfil = mkdtempSync(join(tmpdir(), 'kestrune-letra-'));
  mkdirSync(join(perfil, 'Default'));
  writeFileSync(
    join(perfil, 'Default', 'Preferences'),
    JSON.stringify({ webkit: { webprefs: { minimum_font_size: letraMinima, minimum_logical_font_size: letraMinima } } }),
  );
  const contexto = await chromium.launchPersistentContext(perfil, {
    ...LANZAMIENTO,
    viewport: VENTANA,
    locale: 'es-AR',
    deviceScaleFactor: escala,
  });
  contexto.cerrar = async () => {
    await contexto.close();
    rmSync(perfil, { recursive: true, force: true, maxRetries: 5 });
  };
  return contexto;
}

// One browser per test file. Each test loads the page afresh in a shared tab (a new tab costs
// far more than a new document), or in a tab of its own when it needs another time zone.
// Options: `letraMinima`, the minimum font size of the browser's profile, and `escala`, device
// pixels per CSS pixel (1 unless told).
export async function abrirBanco({ letraMinima, escala } = {}) {
  const conPerfil = letraMinima ? await contextoConLetraMinima(letraMinima, escala ?? 1) : null;
  const navegador = conPerfil ?? (await chromium.launch(LANZAMIENTO));
  let compartida = conPerfil ? await prepararPestana(conPerfil) : null;
  return {
    navegador,
    cerrar: () => (conPerfil ? conPerfil.cerrar() : navegador.close()),
    // Loads the page and runs `cuerpo` on it. Options:
    //   respuestas  the host's answers by command, over RESPUESTAS
    //   zona        the computer's time zone
    //   guionDelHost  a script the host runs before the page's own (its initialization script)
    //   revisar     receives the problems seen (uncaught errors, console errors, refusals of
    //               the Content-Security-Policy); by default there must be none
    async en({ respuestas = {}, zona, guionDelHost, revisar = sinProblemas } = {}, cuerpo) {
      const pestana = zona ? await nuevaPestana(navegador, zona) : (compartida ??= await nuevaPestana(navegador));
      pestana.pedidos.length = 0;
      pestana.errores.length = 0;
      const puente = await pestana.page.addInitScript(puenteFalso, { ...RESPUESTAS, ...respuestas });
      const delHost = guionDelHost ? await pestana.page.addInitScript({ content: guionDelHost }) : null;
      let problemas;
      try {
        await pestana.page.goto(`${ORIGEN}/`);
        await cuerpo(controles(pestana));
      } finally {
        const violaciones = await pestana.page.evaluate(() => window.__banco.violaciones).catch(() => []);
        problemas = [...pestana.errores, ...violaciones.map((v) => `csp: ${v}`)];
        await puente.dispose();
        await delHost?.dispose();
        if (zona) await pestana.contexto.close();
      }
      revisar(problemas);
    },
  };
}

// Saves a screenshot of the whole window.
export async function capturar(page, nombre) {
  mkdirSync(CAPTURAS, { recursive: true });
  await page.mouse.move(VENTANA.width / 2, VENTANA.height - 1);
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: join(CAPTURAS, `${nombre}.png`), animations: 'disabled' });
}
