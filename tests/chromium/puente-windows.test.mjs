// What the WebView2 backend assumes of its engine, checked on Debian's chromium (WebView2 is
// Chromium): pages get the Windows build's document scripts, the real bridge among them;
// requests to the two virtual hosts are intercepted through the DevTools protocol's Fetch
// domain, as WebResourceRequested intercepts them, and answered by the Windows build's host side
// (tests/windows/bridge_host.cpp under Wine); events and channel messages are delivered by
// evaluating the host's scripts in the page, as ExecuteScript does. Nothing leaves the machine:
// every host name resolves to nothing, and the game site and a foreign site are served here.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const RAIZ = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const HOST_EXE =
  process.env.KESTRUNE_BRIDGE_HOST ?? join(RAIZ, 'build/windows/tests/unit/kestrune_bridge_host.exe');
const APP = 'http://kestrune.localhost/';
const IPC = 'http://ipc.localhost/';
const AJENO = 'https://otro.example';
const ESPERA = 60_000;
// No test waits forever: a lost answer fails it.
const LIMITE = { timeout: 120_000 };

// The Windows build's host side, one JSON object a line each way.
class Anfitrion {
  constructor(exe) {
    this.proceso = spawn(join(RAIZ, 'tests/windows/wine-session'), [exe], {
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    this.pedidos = new Map();
    this.ventanas = new Map();
    this.siguiente = 1;
    this.abiertas = [];
    this.alEvaluar = () => {};
    this.terminado = new Promise((listo) => this.proceso.on('exit', listo));
    createInterface({ input: this.proceso.stdout }).on('line', (linea) => {
      let mensaje;
      try {
        mensaje = JSON.parse(linea.trim());
      } catch {
        return;  // not ours
      }
      if ('id' in mensaje) {
        this.pedidos.get(mensaje.id)?.(mensaje);
        this.pedidos.delete(mensaje.id);
      } else if ('ventana' in mensaje) {
        this.ventanas.get(mensaje.ventana)?.(mensaje);
      } else if ('evaluar' in mensaje) {
        this.alEvaluar(mensaje.evaluar, mensaje.script);
      } else if ('abierta' in mensaje) {
        this.abiertas.push(mensaje.abierta);
      }
    });
  }
  enviar(mensaje) {
    this.proceso.stdin.write(JSON.stringify(mensaje) + '\n');
  }
  ventana(label) {
    return new Promise((listo) => {
      this.ventanas.set(label, listo);
      this.enviar({ op: 'ventana', label });
    });
  }
  pedido(label, pedido) {
    const id = this.siguiente++;
    return new Promise((listo) => {
      this.pedidos.set(id, listo);
      this.enviar({ op: 'pedido', id, label, ...pedido });
    });
  }
  emitir(label, event, payload) {
    this.enviar({ op: 'emitir', label, event, payload });
  }
  async cerrar() {
    this.proceso.stdin.end();
    await Promise.race([this.terminado, new Promise((listo) => setTimeout(listo, 20_000))]);
    this.proceso.kill();
  }
}

const sinHost = !existsSync(HOST_EXE) && `${HOST_EXE} is not built`;
let navegador;
let contexto;
let anfitrion;
let juego;  // the game site's origin in this build
// Every request that reached the virtual hosts: { label, url, method, headers, respuesta }.
const vistos = [];
// label -> { pagina, sesion, marcos: Set of frame ids, cola: scripts run one after another }
const ventanas = new Map();

async function etiquetaDe(marco) {
  for (let intento = 0; intento < 100; intento++) {
    for (const [label, ventana] of ventanas) if (ventana.marcos.has(marco)) return label;
    await new Promise((listo) => setTimeout(listo, 10));
  }
  return undefined;
}

function pagina(titulo, cuerpo) {
  return `<!doctype html><html lang="es"><meta charset="utf-8"><title>${titulo}</title><body>${cuerpo}</body></html>`;
}

// The game site's pages and a foreign page, as far as the test needs them.
function servirSitio(url) {
  if (url.startsWith(AJENO)) {
    // A frame of another origin inside a game page calls the bridge by hand.
    return pagina('ajena', `<script>
      fetch(${JSON.stringify(IPC + 'version')}, { method: 'POST', body: '{}' })
        .then((r) => r.text(), (e) => 'falló: ' + e)
        .then((t) => parent.postMessage({ desdeElMarco: t }, '*'));
    </script>`);
  }
  if (new URL(url).pathname.startsWith('/precarga')) return pagina('precarga', '');
  return pagina('juego', `<iframe src="${AJENO}/marco"></iframe>`);
}

async function alPedido(sesion, e) {
  const { url, method, headers } = e.request;
  const responder = (codigo, frase, cabeceras, cuerpo) =>
    sesion.send('Fetch.fulfillRequest', {
      requestId: e.requestId,
      responseCode: codigo,
      responsePhrase: frase,
      responseHeaders: cabeceras.map(([name, value]) => ({ name, value })),
      body: cuerpo,
    }).catch(() => {});
  if (!url.startsWith(APP) && !url.startsWith(IPC)) {
    const html = Buffer.from(servirSitio(url)).toString('base64');
    return responder(200, 'OK', [['Content-Type', 'text/html; charset=utf-8']], html);
  }
  const label = await etiquetaDe(e.frameId);
  const visto = { label, url, method, headers };
  vistos.push(visto);
  const partes = e.request.postDataEntries;
  const body = partes
    ? Buffer.concat(partes.map((p) => Buffer.from(p.bytes ?? '', 'base64'))).toString('base64')
    : null;
  const r = await anfitrion.pedido(label, { url, method, headers, body });
  visto.respuesta = { status: r.status, body: Buffer.from(r.body, 'base64').toString() };
  return responder(r.status, r.reason, r.headers, r.body);
}

// A page for the window `label`, with the window's document scripts, on its address.
async function abrir(label) {
  const { address, scripts } = await anfitrion.ventana(label);
  const pagina = await contexto.newPage();
  const sesion = await contexto.newCDPSession(pagina);
  await sesion.send('Page.enable');
  const { frameTree } = await sesion.send('Page.getFrameTree');
  const ventana = { pagina, sesion, marcos: new Set([frameTree.frame.id]), cola: Promise.resolve(),
    violaciones: [], consola: [] };
  sesion.on('Page.frameAttached', (e) => ventana.marcos.add(e.frameId));
  ventanas.set(label, ventana);
  for (const script of scripts) await pagina.addInitScript({ content: script });
  // Not the page's: a record of what its Content-Security-Policy refused, and of what a frame
  // inside it reports (kept from the start: the frame may report before the test asks).
  await pagina.addInitScript(() => {
    window.__violaciones = [];
    document.addEventListener('securitypolicyviolation', (e) =>
      window.__violaciones.push(`${e.violatedDirective} ${e.blockedURI}`));
    window.__delMarco = new Promise((listo) =>
      addEventListener('message', (e) => e.data?.desdeElMarco && listo(e.data.desdeElMarco)));
  });
  pagina.on('console', (m) => ventana.consola.push(m.text()));
  await pagina.goto(address);
  return ventana;
}

const llamadas = (label) => vistos.filter((v) => v.label === label && v.url.startsWith(IPC));

async function hasta(condicion, que) {
  const limite = Date.now() + ESPERA;
  while (!(await condicion())) {
    if (Date.now() > limite) assert.fail(`not within ${ESPERA} ms: ${que}`);
    await new Promise((listo) => setTimeout(listo, 50));
  }
}

before(async () => {
  if (sinHost) return;
  anfitrion = new Anfitrion(HOST_EXE);
  // As WebView2 runs them: one after another, in the top frame's page world, past its policy.
  anfitrion.alEvaluar = (label, script) => {
    const ventana = ventanas.get(label);
    if (!ventana) return;
    ventana.cola = ventana.cola.then(() =>
      ventana.sesion.send('Runtime.evaluate', { expression: script }).catch(() => {}));
  };
  navegador = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--host-resolver-rules=MAP * ~NOTFOUND'],
  });
  console.log(`# chromium ${navegador.version()}`);
  contexto = await navegador.newContext({ viewport: { width: 1000, height: 620 } });
  const sesion = await navegador.newBrowserCDPSession();
  const precarga = await anfitrion.ventana('precarga');
  juego = new URL(precarga.address).origin;
  sesion.on('Fetch.requestPaused', (e) => alPedido(sesion, e));
  await sesion.send('Fetch.enable', {
    patterns: [APP, IPC, juego + '/', AJENO + '/'].map((o) => ({ urlPattern: o + '*' })),
  });
});

after(async () => {
  await navegador?.close();
  await anfitrion?.cerrar();
});

test('the launcher page loads under its policy and its start-up calls are answered', { ...LIMITE, skip: sinHost }, async () => {
  const launcher = await abrir('launcher');
  // The page asks for its version, settings, worlds and news as it starts.
  await hasta(() => ['version', 'leer_ajustes', 'estado', 'novedades'].every((c) =>
    llamadas('launcher').some((v) => v.url === IPC + c && v.respuesta)), 'the start-up calls');
  const politica = vistos.find((v) => v.url === APP + 'index.html');
  assert.ok(politica, 'the page came from the app host');
  for (const v of llamadas('launcher')) {
    assert.equal(v.method, 'POST', v.url);
    assert.equal(v.headers.Origin, 'http://kestrune.localhost', v.url);
    assert.equal(v.respuesta.status, 200, v.url);
    assert.ok(JSON.parse(v.respuesta.body).ok, `${v.url}: ${v.respuesta.body}`);
  }
  assert.equal(await launcher.pagina.evaluate(() => __KESTRUNE__.invoke('version')), '1.0.3');
  assert.deepEqual(await launcher.pagina.evaluate(() => window.__violaciones), []);
  assert.deepEqual(launcher.consola.filter((t) => /Content Security Policy|Local Network/i.test(t)), []);
});

test('from an https game page: abrir_afuera allowed, leer_ajustes refused, and a foreign frame refused', { ...LIMITE, skip: sinHost }, async () => {
  const game = await abrir('juego-1');
  const delMarco = game.pagina.evaluate(() => window.__delMarco);
  assert.equal(await game.pagina.evaluate(() =>
    __KESTRUNE__.invoke('abrir_afuera', { url: 'https://kestrune.ar/foro' })), null);
  await hasta(() => anfitrion.abiertas.includes('https://kestrune.ar/foro'), 'the opener');
  const rechazo = await game.pagina.evaluate(() =>
    __KESTRUNE__.invoke('leer_ajustes').then(() => 'answered', (e) => e));
  assert.equal(rechazo, 'Command leer_ajustes not allowed by ACL');

  // The frame has no bridge of its own (top frame only); its hand-made call carries its own
  // origin and is refused.
  assert.deepEqual(JSON.parse(await delMarco),
    { ok: false, error: 'Command version not allowed by ACL' });
  const delAjeno = llamadas('juego-1').filter((v) => v.headers.Origin === AJENO);
  assert.equal(delAjeno.length, 1);
  for (const v of llamadas('juego-1').filter((v) => v.headers.Origin !== AJENO)) {
    assert.equal(v.headers.Origin, juego, v.url);
  }
});

test('events and channel messages, delivered by script, arrive in order', { ...LIMITE, skip: sinHost }, async () => {
  const launcher = ventanas.get('launcher');
  await launcher.pagina.evaluate(async () => {
    window.__recibidos = { precarga: [], prueba: [], canal: [] };
    await __KESTRUNE__.listen('precarga', (e) => window.__recibidos.precarga.push(e.payload));
    await __KESTRUNE__.listen('prueba', (e) => window.__recibidos.prueba.push(e.payload.n));
  });
  // The preload page's progress, relayed by the host to the launcher page.
  const precarga = await abrir('precarga');
  await precarga.pagina.evaluate(async () => {
    for (let bajado = 1; bajado <= 50; bajado++) {
      await __KESTRUNE__.invoke('precarga_avance',
        { avance: { fase: 'bajando', bajado, total: 424242 } });
    }
  });
  // A burst of events from the host, and a channel's messages.
  for (let n = 0; n < 200; n++) anfitrion.emitir('launcher', 'prueba', { n });
  await launcher.pagina.evaluate(() => {
    const canal = new __KESTRUNE__.Channel();
    canal.onmessage = (m) => window.__recibidos.canal.push(m.n);
    return __KESTRUNE__.invoke('actualizar', { progreso: canal });
  });
  const recibidos = () => launcher.pagina.evaluate(() => window.__recibidos);
  await hasta(async () => {
    const r = await recibidos();
    return r.prueba.length >= 200 && r.canal.length >= 100 &&
      r.precarga.filter((p) => p.total === 424242).length >= 50;
  }, 'every event and message');
  const r = await recibidos();
  const contar = (n) => [...Array(n).keys()];
  assert.deepEqual(r.precarga.filter((p) => p.total === 424242).map((p) => p.bajado),
    contar(50).map((i) => i + 1));
  assert.deepEqual(r.prueba, contar(200));
  assert.deepEqual(r.canal, contar(100));
});

test('no call needed a preflight or met Local Network Access', { ...LIMITE, skip: sinHost }, async () => {
  assert.ok(vistos.length > 0);
  assert.deepEqual(vistos.filter((v) => v.method === 'OPTIONS').map((v) => v.url), []);
  // Every call reached the host and was answered there: none was left to the network, where
  // Local Network Access would have refused it or asked the player.
  assert.deepEqual(vistos.filter((v) => !v.respuesta).map((v) => v.url), []);
  for (const [label, ventana] of ventanas) {
    assert.deepEqual(ventana.consola.filter((t) => /Local Network|net::ERR/i.test(t)), [], label);
  }
  console.log(`# ${vistos.filter((v) => v.url.startsWith(IPC)).length} bridge calls, ` +
    `${vistos.filter((v) => v.url.startsWith(APP)).length} app host requests`);
});
