// axe-core on every state the page can be in: no violation above "minor", except the contrast
// of the footer and the notes, which the page's palette sets on purpose (about 3.7 to 4.0 : 1
// against the background); those nodes, and only those, are left out of the contrast rule.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { after, before, describe, it } from 'node:test';
import { abrirBanco } from './pagina.mjs';

const LIMITE = { timeout: 60_000 };
const AXE = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

// The faint texts of the palette (about 3.7 to 4.0 : 1): the footer's update status, the notes
// under the settings, the game-data line once it is done. axe finds the notes on the dialog's
// plain surface; over the page's gradient it leaves the contrast to be reviewed, not failed.
const PALETA = ['#app-texto', '.opcion small', '.reparar small', '.parche.listo .parche-texto'];

// The violations above "minor" on the page as it stands, as "rule impact target" texts. axe
// waits on timers, and the page's clock moves only when a test runs it: it is run a millisecond
// at a time until axe has answered (far too little for any of the page's own timers).
async function violaciones(b, paleta = PALETA) {
  await b.page.evaluate(() => document.fonts.ready);
  if (!(await b.page.evaluate(() => 'axe' in window))) await b.page.evaluate(AXE);
  await b.page.evaluate((paleta) => {
    const dePaleta = (v, n) =>
      v.id === 'color-contrast' && paleta.some((p) => document.querySelector(n.target[0])?.matches(p));
    window.__axe = null;
    window.axe.run(document, { resultTypes: ['violations'] }).then(
      (r) => {
        window.__axe = r.violations.flatMap((v) =>
          v.nodes
            .filter((n) => ['moderate', 'serious', 'critical'].includes(n.impact ?? v.impact) && !dePaleta(v, n))
            .map((n) => `${v.id} ${n.impact ?? v.impact} ${n.target.join(' ')}`),
        );
      },
      (e) => {
        window.__axe = [`axe failed: ${e}`];
      },
    );
  }, paleta);
  for (let i = 0; i < 200; i++) {
    const hecho = await b.page.evaluate(() => window.__axe);
    if (hecho) return hecho;
    await b.avanzar(1);
  }
  throw new Error('axe did not answer');
}

const CONTENIDO = {
  estado: { valor: { mundos: { midfast: { online: true, players: 1234 }, slow: { online: false, players: 0 } } } },
  novedades: {
    valor: {
      versiones: [
        { version: '1.4.0', programada: '2025-03-05T23:30:00Z', titulo: 'Temporada de otoño', destacados: ['Clanes'] },
        { version: '1.3.2', fecha: '2025-02-26', titulo: 'Correcciones del mercado', destacados: [] },
      ],
    },
  },
};
const LISTO = { fase: 'listo', bajado: 0, total: 0, error: null };
const BAJANDO = { fase: 'bajando', bajado: 524_288_000, total: 943_718_400, error: null };

// Every state of the page: its lines, its footer, the dialog, the lists full and empty.
const ESTADOS = [
  { estado: 'checking at start, worlds open and closed, releases listed', respuestas: { actualizar: 'espera' } },
  { estado: 'downloading the game data', pasos: (b) => b.emitir(BAJANDO) },
  { estado: 'game data up to date', pasos: (b) => b.emitir(LISTO) },
  {
    estado: 'game data check failed, with the host\'s detail',
    pasos: (b) => b.emitir({ fase: 'error', bajado: 0, total: 0, error: 'no queda espacio en el disco' }),
  },
  { estado: 'watchdog fired', pasos: (b) => b.avanzar(45_000) },
  {
    estado: 'played without waiting',
    pasos: async (b) => {
      await b.emitir(BAJANDO);
      await b.$('#sin-esperar').click();
    },
  },
  {
    estado: 'Play failed',
    respuestas: { jugar: { error: 'sin ventana' } },
    pasos: async (b) => {
      await b.emitir(LISTO);
      await b.$('#jugar').click();
    },
  },
  {
    estado: 'settings dialog open',
    pasos: async (b) => {
      await b.emitir(LISTO);
      await b.$('#ajustes-boton').click();
    },
  },
  {
    estado: 'repairing',
    pasos: async (b) => {
      await b.emitir(LISTO);
      await b.$('#ajustes-boton').click();
      await b.$('#reparar').click();
    },
  },
  {
    estado: 'launcher downloading itself',
    respuestas: { actualizar: 'espera' },
    pasos: (b) => b.mensaje({ fase: 'bajando', version: '1.1.0', bajado: 3_500_000, total: 9_000_000 }),
  },
  {
    estado: 'launcher installing',
    respuestas: { actualizar: 'espera' },
    pasos: (b) => b.mensaje({ fase: 'instalando', version: '1.1.0' }),
  },
  {
    estado: 'update search failed, no releases, no world status',
    respuestas: { estado: { error: 'sin red' }, novedades: { error: 'sin red' }, actualizar: { error: 'sin red' } },
  },
];

describe('axe', () => {
  let banco;
  before(async () => {
    banco = await abrirBanco();
  });
  after(() => banco?.cerrar());

  for (const { estado, respuestas = {}, pasos } of ESTADOS) {
    it(`finds nothing above "minor": ${estado}`, LIMITE, () =>
      banco.en({ respuestas: { ...CONTENIDO, ...respuestas } }, async (b) => {
        await pasos?.(b);
        assert.deepEqual(await violaciones(b), []);
      }),
    );
  }

  it('sees a fault when there is one, and leaves out only the palette\'s contrast', LIMITE, () =>
    banco.en({}, async (b) => {
      await b.emitir(LISTO);
      await b.$('#ajustes-boton').click();
      assert.deepEqual(await violaciones(b, []), [
        'color-contrast serious label:nth-child(2) > span > small',
        'color-contrast serious label:nth-child(3) > span > small',
        'color-contrast serious .reparar > small',
      ]);
      await b.page.keyboard.press('Escape');
      await b.page.evaluate(() => {
        document.getElementById('jugar').textContent = '';
        document.querySelector('h1').remove();
      });
      assert.deepEqual((await violaciones(b)).map((v) => v.split(' ')[0]).sort(), ['button-name', 'page-has-heading-one']);
    }),
  );
});
