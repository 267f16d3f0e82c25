// Play and the game-data line: start-up order, the check's events, the watchdog, opening the
// game and "Jugar sin esperar".

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { abrirBanco } from './pagina.mjs';

const LIMITE = { timeout: 20_000 };
const COMPROBANDO = 'Comprobando los archivos del juego…';
const SIN_RESPUESTA = 'espera';

// The line while a check runs with nothing shown yet.
const comprobando = { texto: COMPROBANDO, clase: 'parche', barra: null, jugar: false, sinEsperar: true };

describe('Play and the game-data line', () => {
  let banco;
  before(async () => {
    banco = await abrirBanco();
  });
  after(() => banco?.cerrar());

  it('starts with Play disabled before any answer, then checks the game once the update check is done', LIMITE, () => {
    const todoEspera = Object.fromEntries(
      ['leer_ajustes', 'estado', 'novedades', 'version', 'actualizar', 'precarga'].map((c) => [c, SIN_RESPUESTA]),
    );
    return banco.en({ respuestas: todoEspera }, async (b) => {
      assert.deepEqual(await b.linea(), comprobando);
      assert.deepEqual(await b.comandos(), ['leer_ajustes', 'estado', 'novedades', 'version']);
      assert.deepEqual(await b.pie(), { texto: 'Kestrune', clase: 'app', barra: null });

      await b.responder('version', { valor: '1.0.3' });
      assert.deepEqual(await b.pie(), {
        texto: 'Kestrune 1.0.3 · buscando actualizaciones…',
        clase: 'app',
        barra: null,
      });
      assert.deepEqual((await b.llamadas()).at(-1), { command: 'actualizar', args: { progreso: '[canal]' } });

      await b.responder('actualizar', { valor: null });
      assert.deepEqual(await b.pie(), { texto: 'Kestrune 1.0.3 · al día', clase: 'app', barra: null });
      assert.deepEqual((await b.llamadas()).at(-1), { command: 'precarga', args: { reparar: false } });
      assert.deepEqual(await b.linea(), comprobando);
    });
  });

  it('enables Play when the check reports verificando then listo', LIMITE, () =>
    banco.en({}, async (b) => {
      await b.emitir({ fase: 'verificando', bajado: 0, total: 0, error: null });
      assert.deepEqual(await b.linea(), comprobando);

      await b.emitir({ fase: 'listo', bajado: 0, total: 0, error: null });
      assert.deepEqual(await b.linea(), {
        texto: 'El juego está al día.',
        clase: 'parche listo',
        barra: null,
        jugar: true,
        sinEsperar: false,
      });
      const color = await b.$('#parche-texto').evaluate((e) => getComputedStyle(e).color);
      assert.equal(color, 'rgb(103, 112, 124)', 'the faint colour');
    }),
  );

  it('shows the download line: percentage rounded down, megabytes rounded, bar at the percentage', LIMITE, () =>
    banco.en({}, async (b) => {
      const MB = 1024 * 1024;
      const casos = [
        [524_288_000, 943_718_400, 'Actualizando el juego: 55 % · 500 de 900 MB', '55%'],
        [0, 0, 'Actualizando el juego: 0 % · 0 de 0 MB', '0%'],
        [999 * MB, 1000 * MB, 'Actualizando el juego: 99 % · 999 de 1.000 MB', '99%'],
        [1.5 * MB, 100 * MB, 'Actualizando el juego: 1 % · 2 de 100 MB', '1%'],
        [1300 * MB, 2000 * MB, 'Actualizando el juego: 65 % · 1.300 de 2.000 MB', '65%'],
        [5 * MB, 4 * MB, 'Actualizando el juego: 100 % · 5 de 4 MB', '100%'],
      ];
      for (const [bajado, total, texto, barra] of casos) {
        await b.emitir({ fase: 'bajando', bajado, total, error: null });
        assert.deepEqual(
          await b.linea(),
          { texto, clase: 'parche', barra, jugar: false, sinEsperar: true },
          `${bajado} of ${total}`,
        );
      }
    }),
  );

  it('writes the download line only when what it shows changes, however often the check reports', LIMITE, () =>
    banco.en({}, async (b) => {
      const MB = 1024 * 1024;
      await b.emitir({ fase: 'bajando', bajado: 100 * MB, total: 900 * MB });
      await b.page.evaluate(() => {
        window.__cambios = new MutationObserver(() => {});
        window.__cambios.observe(document.getElementById('parche'), { subtree: true, childList: true, attributes: true, characterData: true });
      });
      // A thousand reports within the same megabyte and percentage.
      const cambios = await b.page.evaluate((mb) => {
        for (let n = 0; n < 1000; n++) window.__banco.emitir('precarga', { fase: 'bajando', bajado: 100 * mb + n, total: 900 * mb });
        return window.__cambios.takeRecords().length;
      }, MB);
      assert.equal(cambios, 0, 'no change to the line');
      assert.equal((await b.linea()).texto, 'Actualizando el juego: 11 % · 100 de 900 MB');

      await b.emitir({ fase: 'bajando', bajado: 101 * MB, total: 900 * MB });
      assert.deepEqual(await b.linea(), {
        texto: 'Actualizando el juego: 11 % · 101 de 900 MB',
        clase: 'parche',
        barra: '11%',
        jugar: false,
        sinEsperar: true,
      });
      // A failure after a run of equal reports still shows, and so does the next check's line.
      await b.emitir({ fase: 'error', bajado: 0, total: 0, error: 'disco lleno' });
      assert.equal((await b.linea()).clase, 'parche error');
    }),
  );

  const fallos = [
    [{ fase: 'error', error: 'disco lleno' }, 'No se pudo actualizar el juego (disco lleno): Jugar lo baja al entrar.'],
    [{ fase: 'error', error: null }, 'No se pudo actualizar el juego: Jugar lo baja al entrar.'],
    [{ fase: 'error', error: '' }, 'No se pudo actualizar el juego: Jugar lo baja al entrar.'],
    [{ fase: 'error' }, 'No se pudo actualizar el juego: Jugar lo baja al entrar.'],
    [{ fase: 'otra', error: 'rara' }, 'No se pudo actualizar el juego (rara): Jugar lo baja al entrar.'],
    [{}, 'No se pudo actualizar el juego: Jugar lo baja al entrar.'],
  ];
  for (const [avance, texto] of fallos) {
    it(`ends the check in red for ${JSON.stringify(avance)}`, LIMITE, () =>
      banco.en({}, async (b) => {
        await b.emitir({ fase: 'bajando', bajado: 10, total: 100 });
        await b.emitir({ bajado: 0, total: 0, ...avance });
        assert.deepEqual(await b.linea(), { texto, clase: 'parche error', barra: null, jugar: true, sinEsperar: false });
        const color = await b.$('#parche-texto').evaluate((e) => getComputedStyle(e).color);
        assert.equal(color, 'rgb(232, 100, 91)');
      }),
    );
  }

  it('cuts a long host error, never the advice after it; the whole text shows on hover', LIMITE, () =>
    banco.en({}, async (b) => {
      const detalle = 'error de E/S al escribir el bloque 1234 del archivo de datos del juego en el disco, '.repeat(4).trim();
      await b.emitir({ fase: 'error', error: detalle, bajado: 0, total: 0 });
      const completo = `No se pudo actualizar el juego (${detalle}): Jugar lo baja al entrar.`;
      assert.equal((await b.linea()).texto, completo);
      const vista = await b.$('#parche-texto').evaluate((texto) => {
        const consejo = document.createRange();
        consejo.selectNodeContents(texto.lastChild);
        const caja = texto.getBoundingClientRect();
        const fin = consejo.getBoundingClientRect();
        const parte = texto.querySelector('.parche-detalle');
        return {
          consejo: texto.lastChild.textContent,
          visible: fin.bottom <= caja.bottom + 0.5 && texto.scrollHeight <= texto.clientHeight,
          cortado: parte.scrollWidth > parte.clientWidth,
          ancho: caja.width <= texto.parentElement.clientWidth,
          lineas: Math.round(caja.height / parseFloat(getComputedStyle(texto).lineHeight || '15')),
          titulo: texto.title,
        };
      });
      assert.equal(vista.consejo, ' Jugar lo baja al entrar.');
      // The brackets and the colon stay on the detail's line.
      const lineas = await b.$('#parche-texto .parche-entre').evaluate((entre) =>
        [entre.firstChild, entre.querySelector('.parche-detalle'), entre.lastChild].map((parte) => {
          const rango = document.createRange();
          rango.selectNodeContents(parte);
          return Math.round(rango.getBoundingClientRect().top);
        }),
      );
      assert.equal(new Set(lineas).size, 1, `the parts of the detail start at ${lineas}`);
      assert.ok(vista.visible, JSON.stringify(vista));
      assert.ok(vista.cortado && vista.ancho, 'the detail is what gives way: ' + JSON.stringify(vista));
      assert.equal(vista.titulo, completo);
    }),
  );

  it('keeps the keyboard by Play: it waits on the game-data line and comes back when Play does', LIMITE, () =>
    banco.en({}, async (b) => {
      const foco = () => b.page.evaluate(() => document.activeElement.id || document.activeElement.tagName);
      // "Jugar sin esperar" goes away as it is pressed.
      await b.emitir({ fase: 'bajando', bajado: 1, total: 100 });
      await b.$('#sin-esperar').focus();
      await b.page.keyboard.press('Enter');
      assert.equal(await b.veces('jugar'), 1);
      assert.equal(await foco(), 'parche');
      await b.avanzar(1_500);
      assert.equal(await foco(), 'jugar');
      // Play itself, pressed from the keyboard, and pressed again once it comes back.
      await b.page.keyboard.press('Enter');
      assert.equal(await b.veces('jugar'), 2);
      assert.equal(await foco(), 'parche');
      await b.page.keyboard.press('Tab');
      assert.notEqual(await foco(), 'BODY', 'Tab goes on from there');
      await b.$('#parche').focus();
      await b.avanzar(1_500);
      assert.equal(await foco(), 'jugar');
      await b.page.keyboard.press('Enter');
      assert.equal(await b.veces('jugar'), 3);
    }),
  );

  it('ends the check when precarga is rejected', LIMITE, () =>
    banco.en({ respuestas: { precarga: { error: 'no se abrió la ventana' } } }, async (b) => {
      assert.deepEqual(await b.linea(), {
        texto: 'No se pudo comprobar el juego (no se abrió la ventana): Jugar lo baja al entrar.',
        clase: 'parche error',
        barra: null,
        jugar: true,
        sinEsperar: false,
      });
    }),
  );

  it('gives up after 45 s without events, counted from the last one, and ignores later events', LIMITE, () =>
    banco.en({}, async (b) => {
      await b.avanzar(30_000);
      await b.emitir({ fase: 'verificando', bajado: 0, total: 0 });
      await b.avanzar(44_000);
      await b.emitir({ fase: 'bajando', bajado: 1, total: 2 });
      await b.avanzar(44_999);
      assert.equal(await b.veces('cancelar_precarga'), 0);
      assert.equal((await b.linea()).jugar, false);

      await b.avanzar(1);
      assert.equal(await b.veces('cancelar_precarga'), 1);
      const vencido = {
        texto: 'No se pudo comprobar el juego: Jugar lo baja al entrar.',
        clase: 'parche error',
        barra: null,
        jugar: true,
        sinEsperar: false,
      };
      assert.deepEqual(await b.linea(), vencido);

      await b.emitir({ fase: 'listo', bajado: 0, total: 0 });
      await b.avanzar(100_000);
      assert.deepEqual(await b.linea(), vencido);
      assert.equal(await b.veces('cancelar_precarga'), 1);
    }),
  );

  it('runs the start-up watchdog during a slow update check, then starts the check normally', LIMITE, () =>
    banco.en({ respuestas: { actualizar: SIN_RESPUESTA } }, async (b) => {
      await b.avanzar(45_000);
      assert.equal(await b.veces('cancelar_precarga'), 1);
      assert.equal(await b.veces('precarga'), 0);
      assert.deepEqual(await b.linea(), {
        texto: 'No se pudo comprobar el juego: Jugar lo baja al entrar.',
        clase: 'parche error',
        barra: null,
        jugar: true,
        sinEsperar: false,
      });

      await b.responder('actualizar', { valor: null });
      assert.deepEqual((await b.llamadas()).at(-1), { command: 'precarga', args: { reparar: false } });
      assert.deepEqual(await b.linea(), comprobando);
    }),
  );

  for (const [respuesta, texto] of [
    [{ valor: null }, 'El juego está al día.'],
    [{ error: 'sin ventana' }, 'No se pudo abrir el juego: sin ventana'],
  ]) {
    it(`holds Play for jugar plus 1,500 ms (jugar ${JSON.stringify(respuesta)})`, LIMITE, () =>
      banco.en({ respuestas: { jugar: SIN_RESPUESTA } }, async (b) => {
        await b.emitir({ fase: 'listo', bajado: 0, total: 0 });
        await b.$('#jugar').click();
        assert.equal(await b.veces('jugar'), 1);
        assert.equal((await b.linea()).jugar, false);
        await b.avanzar(10_000);
        assert.equal((await b.linea()).jugar, false, 'still held while jugar runs');

        await b.responder('jugar', respuesta);
        await b.avanzar(1_499);
        const linea = await b.linea();
        assert.equal(linea.jugar, false);
        assert.equal(linea.texto, texto);
        assert.equal(linea.clase, 'error' in respuesta ? 'parche error' : 'parche listo');

        await b.avanzar(1);
        assert.equal((await b.linea()).jugar, true);
        assert.equal(await b.veces('jugar'), 1);
      }),
    );
  }

  it('"Jugar sin esperar" cancels the download, opens the game and ignores later events', LIMITE, () =>
    banco.en({}, async (b) => {
      await b.emitir({ fase: 'bajando', bajado: 524_288_000, total: 943_718_400 });
      await b.$('#sin-esperar').click();
      assert.deepEqual((await b.comandos()).slice(-2), ['cancelar_precarga', 'jugar']);
      const sigue = {
        texto: 'La descarga sigue dentro del juego.',
        clase: 'parche listo',
        barra: null,
        jugar: false,
        sinEsperar: false,
      };
      assert.deepEqual(await b.linea(), sigue);

      await b.emitir({ fase: 'bajando', bajado: 600_000_000, total: 943_718_400 });
      await b.emitir({ fase: 'error', error: 'tarde' });
      await b.avanzar(1_500);
      assert.deepEqual(await b.linea(), { ...sigue, jugar: true });
      await b.avanzar(60_000);
      assert.equal(await b.veces('cancelar_precarga'), 1, 'the watchdog is disarmed');
    }),
  );

  it('ignores events without a payload', LIMITE, () =>
    banco.en({}, async (b) => {
      await b.emitir(null);
      await b.page.evaluate(() => window.__banco.emitir('precarga', undefined));
      assert.deepEqual(await b.linea(), comprobando);
      await b.emitir({ fase: 'listo', bajado: 0, total: 0 });
      assert.equal((await b.linea()).jugar, true);
    }),
  );
});
