// The game page script (src/app/game/game_page.js) in chromium: the marker, the fullscreen keys,
// window.open and blank-target links, on pages of a made-up game site and of another site. The
// host bridge is a fake that records every call and rejects it, as a refused command would.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const LIMITE = { timeout: 20_000 };
const RAIZ = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const JUEGO = 'https://juego.test';
const OTRO = 'https://otro.test';

// Filled as the program fills it.
const GUION = readFileSync(join(RAIZ, 'src/app/game/game_page.js'), 'utf8')
  .replaceAll('__VERSION__', '1.0.3')
  .replaceAll('__HOST__', 'juego.test');

// The bridge comes first, as in the game window; one init script keeps that order.
const PUENTE = `
  window.__llamadas = [];
  window.__KESTRUNE__ = {
    invoke(command, args) {
      window.__llamadas.push(args === undefined ? { command } : { command, args });
      return Promise.reject('esa dirección no se abre');
    },
  };
`;

// Every page records what reached its own handlers; its first script notes the marker.
const PAGINA = `<!doctype html><title>pagina</title>
<input id="linea">
<a id="foro" href="/foro?x=1" target="_blank"><img id="imagen" width="40" height="40" alt=""
  src="data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7"></a>
<a id="correo" href="mailto:a@b.c" target="_blank">correo</a>
<a id="portal" href="https://kestrune.ar/">portal</a>
<script>
  window.marcaAlEmpezar = window.kestrunePC ? window.kestrunePC.version : null;
  window.vistas = [];
  // Modifier keys on their own are not what the tests look at.
  const anotar = (donde) => (e) => /^(Shift|Control|Alt)$/.test(e.key) || vistas.push(donde + ' ' + e.key);
  addEventListener('keydown', anotar('window'), true);
  document.getElementById('linea').addEventListener('keydown', anotar('linea'));
  window.clics = [];
  document.addEventListener('click', (e) => {
    clics.push(e.target.id + (e.defaultPrevented ? ' prevented' : ''));
    // The page stays put whatever the script did.
    e.preventDefault();
  });
</script>`;

const LANZAMIENTO = {
  executablePath: '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--no-first-run'],
  timeout: 20_000,
};

describe('game page script', () => {
  let navegador;
  let contexto;
  let page;
  const paginasNuevas = [];
  const errores = [];

  before(async () => {
    navegador = await chromium.launch(LANZAMIENTO);
    contexto = await navegador.newContext();
    contexto.setDefaultTimeout(5_000);
    await contexto.route('**/*', (ruta) =>
      ruta.fulfill({ status: 200, contentType: 'text/html', body: PAGINA }),
    );
    await contexto.addInitScript({ content: PUENTE + GUION });
    page = await contexto.newPage();
    contexto.on('page', (p) => paginasNuevas.push(p.url()));
    page.on('pageerror', (e) => errores.push(`pageerror: ${e.message}`));
    page.on('console', (m) => m.type() === 'error' && errores.push(`console: ${m.text()}`));
  });
  after(() => navegador?.close());

  // Loads `address` afresh and runs `cuerpo`; nothing may reach the console or open a page.
  async function en(address, cuerpo) {
    errores.length = 0;
    await page.goto(address);
    await cuerpo();
    // Rejections are settled in a later task: give them one before looking.
    await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
    assert.deepEqual(errores, [], 'the page reported problems');
    assert.deepEqual(paginasNuevas, [], 'a page was opened');
  }
  const llamadas = () => page.evaluate(() => window.__llamadas);
  const vistas = () => page.evaluate(() => window.vistas);

  it('marks only pages of the game site, before their first script', LIMITE, async () => {
    const casos = [
      [`${JUEGO}/`, { version: '1.0.3' }],
      [`${JUEGO}:8443/mundo?x=1#y`, { version: '1.0.3' }],
      [`${OTRO}/`, null],
      ['https://sub.juego.test/', null],
      ['https://juego.test.otro.test/', null],
    ];
    for (const [address, marca] of casos) {
      await en(address, async () => {
        const visto = await page.evaluate(() => ({
          marca: window.kestrunePC ?? null,
          alEmpezar: window.marcaAlEmpezar,
          openNativo: window.open.toString().includes('[native code]'),
        }));
        assert.deepEqual(
          visto,
          { marca, alEmpezar: marca && marca.version, openNativo: marca === null },
          address,
        );
        // Elsewhere F11 is the page's own.
        await page.keyboard.press('F11');
        assert.deepEqual(await vistas(), marca ? [] : ['window F11'], address);
      });
    }
    await page.goto('about:blank');
    assert.equal(await page.evaluate(() => window.kestrunePC), undefined);
  });

  it('turns F11 and Alt+Enter into the fullscreen toggle, hidden from the page', LIMITE, async () => {
    const casos = [
      // keys, toggles, what the page's handlers saw
      [['F11'], 1, []],
      [['Shift+F11', 'Control+F11', 'Alt+F11'], 3, []],
      [['Alt+Enter', 'Control+Alt+Enter', 'Shift+Alt+Enter'], 3, []],
      [['Enter'], 0, ['window Enter', 'linea Enter']],
      [['Control+Enter', 'a'], 0, ['window Enter', 'linea Enter', 'window a', 'linea a']],
    ];
    for (const [teclas, veces, vistasEsperadas] of casos) {
      await en(`${JUEGO}/`, async () => {
        await page.focus('#linea');
        for (const tecla of teclas) await page.keyboard.press(tecla);
        assert.deepEqual(await llamadas(), Array(veces).fill({ command: 'pantalla_completa' }), teclas.join());
        assert.deepEqual(await vistas(), vistasEsperadas, teclas.join());
      });
    }
  });

  it('toggles once for a held F11 and swallows its repeats', LIMITE, () =>
    en(`${JUEGO}/`, async () => {
      await page.focus('#linea');
      for (let i = 0; i < 5; i++) await page.keyboard.down('F11');
      await page.keyboard.up('F11');
      assert.deepEqual(await llamadas(), [{ command: 'pantalla_completa' }]);
      assert.deepEqual(await vistas(), []);
    }),
  );

  it('sends window.open addresses to the browser and returns null', LIMITE, async () => {
    const casos = [
      [['/mundo/2?sala=3'], `${JUEGO}/mundo/2?sala=3`],
      [['ayuda'], `${JUEGO}/ayuda`],
      [['https://kestrune.ar/ayuda', '_blank', 'noopener'], 'https://kestrune.ar/ayuda'],
      [['HTTP://Kestrune.AR'], 'http://kestrune.ar/'],
      [['javascript:alert(1)'], null],
      [['mailto:a@b.c'], null],
      [['data:text/html,x'], null],
      [['https://[mal'], null],
      [[''], null],
      [[], null],
    ];
    for (const [argumentos, abierta] of casos) {
      await en(`${JUEGO}/`, async () => {
        const devuelto = await page.evaluate((a) => window.open(...a), argumentos);
        assert.equal(devuelto, null, JSON.stringify(argumentos));
        const esperadas = abierta ? [{ command: 'abrir_afuera', args: { url: abierta } }] : [];
        assert.deepEqual(await llamadas(), esperadas, JSON.stringify(argumentos));
      });
    }
  });

  it('sends blank-target links to the browser and leaves other links to the window', LIMITE, async () => {
    const casos = [
      // what is clicked, the address sent out, what the page's own click handler saw
      ['#imagen', `${JUEGO}/foro?x=1`, 'imagen prevented'],
      ['#correo', null, 'correo prevented'],
      ['#portal', null, 'portal'],
      ['#linea', null, 'linea'],
    ];
    for (const [objetivo, abierta, clic] of casos) {
      await en(`${JUEGO}/`, async () => {
        await page.click(objetivo);
        const esperadas = abierta ? [{ command: 'abrir_afuera', args: { url: abierta } }] : [];
        assert.deepEqual(await llamadas(), esperadas, objetivo);
        assert.deepEqual(await page.evaluate(() => window.clics), [clic], objetivo);
        assert.equal(page.url(), `${JUEGO}/`, objetivo);
      });
    }
  });
});
