// The page for players who changed something in their system or use assistive technology: what
// a screen reader is told and when, the dialog's modality, the orders events can arrive in.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { abrirBanco, capturar } from './pagina.mjs';

const LIMITE = { timeout: 60_000 };
const MB = 1024 * 1024;
const AL_DIA = 'El juego está al día.';

// Sends the reports of a download of `total` MB in steps of `paso` MB, `cada` ms apart, and
// returns what the game-data live region read after each change, with the moment it changed.
async function descargar(b, { total, paso, cada }) {
  const dichos = [];
  let antes = await b.dicho('#parche');
  const anotar = async (t) => {
    const ahora = await b.dicho('#parche');
    if (ahora !== antes) dichos.push({ t, texto: ahora });
    antes = ahora;
  };
  let t = 0;
  for (let bajado = 0; bajado <= total; bajado += paso) {
    await b.emitir({ fase: 'bajando', bajado: bajado * MB, total: total * MB, error: null });
    const linea = await b.linea();
    assert.match(linea.texto, new RegExp(`^Actualizando el juego: \\d+ % · ${bajado} de `), 'the line shows every report');
    await anotar(t);
    await b.avanzar(cada);
    t += cada;
    await anotar(t);
  }
  return dichos;
}

describe('accessibility', () => {
  let banco;
  before(async () => {
    banco = await abrirBanco();
  });
  after(() => banco?.cerrar());

  it('tells a screen reader the download at a readable pace, and always its end', LIMITE, () =>
    banco.en({}, async (b) => {
      assert.equal(await b.dicho('#parche'), 'Comprobando los archivos del juego… Jugar sin esperar');
      // 900 MB at 5 MB/s: one report a second for three minutes.
      const lenta = await descargar(b, { total: 900, paso: 5, cada: 1000 });
      const textos = lenta.map((d) => d.texto.replace(' Jugar sin esperar', ''));
      assert.equal(textos[0], 'Actualizando el juego: 0 % · 0 de 900 MB', 'the phase at once');
      assert.ok(lenta.length <= 40, `${lenta.length} announcements for 181 reports`);
      for (let decena = 10; decena <= 100; decena += 10) {
        assert.ok(textos.some((x) => x.startsWith(`Actualizando el juego: ${decena} % `)), `${decena} % is said`);
      }
      // Within the same ten points, nothing is said sooner than ten seconds after the last.
      for (let i = 1; i < lenta.length; i++) {
        const decena = (x) => Math.floor(Number(/: (\d+) %/.exec(x)[1]) / 10);
        if (decena(textos[i]) === decena(textos[i - 1])) {
          assert.ok(lenta[i].t - lenta[i - 1].t >= 10_000, `${textos[i - 1]} then ${textos[i]}`);
        }
      }
      await b.emitir({ fase: 'listo', bajado: 0, total: 0, error: null });
      assert.equal(await b.dicho('#parche'), AL_DIA);
    }),
  );

  it('says a fast download once every ten points, then the error at once', LIMITE, () =>
    banco.en({}, async (b) => {
      // 900 MB at 100 MB/s, one report a megabyte.
      const rapida = await descargar(b, { total: 900, paso: 1, cada: 10 });
      const textos = rapida.map((d) => /: (\d+) %/.exec(d.texto)[1]);
      assert.deepEqual(textos.slice(0, 11), ['0', '10', '20', '30', '40', '50', '60', '70', '80', '90', '100']);
      assert.ok(rapida.length <= 12, `${rapida.length} announcements for 901 reports`);
      await b.emitir({ fase: 'error', bajado: 0, total: 0, error: 'sin lugar' });
      assert.equal(await b.dicho('#parche'), 'No se pudo actualizar el juego (sin lugar): Jugar lo baja al entrar.');
    }),
  );
});

describe('footer and headings', () => {
  let banco;
  before(async () => {
    banco = await abrirBanco();
  });
  after(() => banco?.cerrar());

  it('says the launcher update only when its state changes', LIMITE, () =>
    banco.en({ respuestas: { actualizar: 'espera' } }, async (b) => {
      assert.equal(await b.$('#app').getAttribute('aria-live'), 'polite');
      const dichos = [await b.dicho('#app')];
      const anotar = async () => {
        const ahora = await b.dicho('#app');
        if (ahora !== dichos.at(-1)) dichos.push(ahora);
      };
      for (let bajado = 0; bajado <= 9_000_000; bajado += 262_144) {
        await b.mensaje({ fase: 'bajando', version: '1.1.0', bajado, total: 9_000_000 });
        await anotar();
      }
      assert.match((await b.pie()).texto, /^Actualizando el launcher a la 1\.1\.0… 9\d %$/, 'the footer shows every message');
      await b.mensaje({ fase: 'instalando', version: '1.1.0' });
      await anotar();
      assert.deepEqual(dichos, [
        'Kestrune 1.0.3 · buscando actualizaciones…',
        'Actualizando el launcher a la 1.1.0…',
        'Instalando la 1.1.0: el launcher vuelve a abrir solo en unos segundos.',
      ]);
    }),
  );

  it('has one level-one heading, drawn as before', LIMITE, () =>
    banco.en({}, async (b) => {
      const titulos = (await b.arbol())
        .filter((n) => n.role?.value === 'heading')
        .map((n) => `${n.properties.find((p) => p.name === 'level').value.value} ${n.name.value}`);
      assert.deepEqual(titulos, ['1 Kestrune', '2 Novedades']);
      const h1 = await b.$('h1').evaluate((e) => e.getBoundingClientRect().toJSON());
      assert.ok(h1.width <= 1 && h1.height <= 1, 'not drawn');
    }),
  );
});

describe('settings dialog', () => {
  let banco;
  before(async () => {
    banco = await abrirBanco();
  });
  after(() => banco?.cerrar());

  // The controls assistive technology can reach, as "role name".
  const alcance = async (b) =>
    (await b.arbol())
      .filter((n) => ['button', 'link', 'checkbox', 'list', 'dialog'].includes(n.role?.value))
      .map((n) => `${n.role.value} ${n.name?.value ?? ''}`.trim());

  it('leaves the page behind it out of reach of assistive technology while it is open', LIMITE, () =>
    banco.en({}, async (b) => {
      await b.emitir({ fase: 'listo', bajado: 0, total: 0, error: null });
      const pagina = [
        'list Mundos',
        'button JUGAR',
        'link Portal',
        'link Crear cuenta',
        'link Discord',
        'link Todas',
        'list',
        'link portal',
        'button Ajustes',
      ];
      assert.deepEqual(await alcance(b), pagina);
      await b.$('#ajustes-boton').click();
      assert.deepEqual(await alcance(b), [
        'dialog Ajustes',
        'checkbox Abrir el juego en pantalla completa F11 o Alt + Enter la ponen y la sacan.',
        'checkbox Minimizar el launcher al jugar Vuelve cuando cierras el juego.',
        'button Reparar los datos del juego',
        'button Listo',
      ]);
      await b.page.keyboard.press('Escape');
      assert.deepEqual(await alcance(b), pagina);
      assert.equal(await b.page.evaluate(() => document.activeElement.id), 'ajustes-boton');
    }),
  );
});

describe('forced colours and reduced motion', () => {
  let banco;
  before(async () => {
    banco = await abrirBanco();
  });
  after(() => banco?.cerrar());

  // The pixels of a box of the window.
  const pixeles = (b, r) => b.page.screenshot({ clip: r, animations: 'disabled' });
  const caja = (b, selector) => b.$(selector).evaluate((e) => e.getBoundingClientRect().toJSON());
  const barras = async (b) =>
    (await b.arbol())
      .filter((n) => n.role?.value === 'progressbar')
      .map((n) => [n.name.value, ...['valuemin', 'valuemax'].map((p) => n.properties.find((q) => q.name === p)?.value.value), n.value?.value]);

  it('keeps both progress bars visible in system colours, with their values, and the link a link', LIMITE, () =>
    banco.en({ respuestas: { actualizar: 'espera' } }, async (b) => {
      await b.page.emulateMedia({ forcedColors: 'active' });
      try {
        await b.emitir({ fase: 'bajando', bajado: 0, total: 943_718_400 });
        const r = await caja(b, '#parche-barra');
        const zona = { x: r.x - 2, y: r.y - 2, width: r.width + 4, height: r.height + 4 };
        const vacia = await pixeles(b, zona);
        await b.page.evaluate(() => document.getElementById('parche-barra').setAttribute('hidden', ''));
        assert.notDeepEqual(await pixeles(b, zona), vacia, 'the empty track is drawn');
        await b.page.evaluate(() => document.getElementById('parche-barra').removeAttribute('hidden'));
        await b.emitir({ fase: 'bajando', bajado: 524_288_000, total: 943_718_400 });
        assert.notDeepEqual(await pixeles(b, zona), vacia, '55 % does not look like 0 %');
        await capturar(b.page, 'colores-forzados');

        await b.mensaje({ fase: 'bajando', version: '1.1.0', bajado: 0, total: 100 });
        const a = await caja(b, '#app-barra');
        const zonaApp = { x: a.x - 2, y: a.y - 2, width: a.width + 4, height: a.height + 4 };
        const appVacia = await pixeles(b, zonaApp);
        await b.mensaje({ fase: 'bajando', version: '1.1.0', bajado: 60, total: 100 });
        assert.notDeepEqual(await pixeles(b, zonaApp), appVacia, 'the launcher bar shows its progress');

        const colores = await b.page.evaluate(() => {
          const color = (selector) => getComputedStyle(document.querySelector(selector)).color;
          return { enlace: color('.enlaces a'), sinEsperar: color('#sin-esperar'), boton: color('#ajustes-boton') };
        });
        await b.mensaje({ fase: 'nada', version: '1.1.0' });
        assert.equal(colores.sinEsperar, colores.enlace, '"Jugar sin esperar" has the colour of the links');
        assert.notEqual(colores.boton, colores.enlace);
      } finally {
        await b.page.emulateMedia({ forcedColors: 'none' });
      }
      assert.deepEqual(await barras(b), [
        ['Descarga de los datos del juego', 0, 100, 55],
        ['Descarga del launcher', 0, 100, 60],
      ]);
    }),
  );

  it('turns the transitions off for a player who asked for less motion', LIMITE, () =>
    banco.en({}, async (b) => {
      const transiciones = () =>
        b.page.evaluate(() =>
          ['jugar', 'parche-relleno', 'app-relleno'].map((id) => {
            const estilo = getComputedStyle(document.getElementById(id));
            return `${estilo.transitionProperty} ${estilo.transitionDuration}`;
          }),
        );
      assert.deepEqual(await transiciones(), ['filter, transform 0.15s, 0.15s', 'width 0.2s', 'width 0.2s']);
      await b.page.emulateMedia({ reducedMotion: 'reduce' });
      try {
        assert.deepEqual(await transiciones(), ['none 0s', 'none 0s', 'none 0s']);
        await b.emitir({ fase: 'bajando', bajado: 50, total: 100 });
        assert.equal(await b.page.evaluate(() => document.getAnimations().length), 0, 'nothing moves');
      } finally {
        await b.page.emulateMedia({ reducedMotion: 'no-preference' });
      }
    }),
  );
});
