// World rows (state and player count, refreshed every minute) and the release notes.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { abrirBanco } from './pagina.mjs';

const LIMITE = { timeout: 20_000 };

const filas = (b) =>
  b.page.$$eval('.mundo', (lista) =>
    lista.map((fila) => [
      [...fila.classList].filter((c) => c !== 'mundo').join(' '),
      fila.querySelector('.cuantos').textContent,
    ]),
  );

// The news list as the user reads it: head spans (class and text), title, chips or null.
const versiones = (b) =>
  b.page.$$eval('#versiones > li', (lista) =>
    lista.map((li) => ({
      clase: li.className,
      cabeza: [...li.querySelectorAll('.cabeza > span')].map((s) => [s.className, s.textContent]),
      titulo: li.querySelector('h3').textContent,
      chips: li.querySelector('ul.chips')
        ? [...li.querySelectorAll('ul.chips > li')].map((c) => c.textContent)
        : null,
    })),
  );

describe('worlds and release notes', () => {
  let banco;
  before(async () => {
    banco = await abrirBanco();
  });
  after(() => banco?.cerrar());

  describe('worlds', () => {
    it('shows each world and refreshes every 60 s; a failed or malformed answer greys every row', LIMITE, () => {
      const mundos = (midfast, slow) => ({ valor: { mundos: { ...(midfast && { midfast }), ...(slow && { slow }) } } });
      const abierto = (players) => ({ online: true, players });
      const gris = [['', 'sin datos'], ['', 'sin datos']];
      // Each answer, one per refresh, and the two rows it gives: [state class, count text].
      const respuestas = [
        [mundos(abierto(1), abierto(0)), [['arriba', '1 conectado'], ['arriba', '0 conectados']]],
        [mundos(abierto(1234), { online: false, players: 7 }), [['arriba', '1.234 conectados'], ['abajo', 'cerrado']]],
        [mundos(null, { players: 3 }), [['', 'sin datos'], ['abajo', 'cerrado']]],
        [{ error: 'el portal respondió 503' }, gris],
        [{ valor: { version: 1 } }, gris],
        [{ valor: null }, gris],
        [{ valor: { mundos: { midfast: null, slow: 'abierto' } } }, gris],
        [mundos(abierto(1_000_000), abierto(2)), [['arriba', '1.000.000 conectados'], ['arriba', '2 conectados']]],
      ];
      return banco.en({ respuestas: { estado: respuestas.map(([r]) => r) } }, async (b) => {
        assert.deepEqual(await filas(b), respuestas[0][1]);
        await b.avanzar(59_999);
        assert.equal(await b.veces('estado'), 1);
        for (const [i, [respuesta, esperado]] of respuestas.entries()) {
          if (i > 0) await b.avanzar(i === 1 ? 1 : 60_000);
          assert.equal(await b.veces('estado'), i + 1);
          assert.deepEqual(await filas(b), esperado, JSON.stringify(respuesta));
        }
      });
    });

    it('keeps the names and the rows as they are; an absurd count is cut, whole on hover', LIMITE, () => {
      const medidas = (b) =>
        b.page.$$eval('.mundo', (lista) =>
          lista.map((fila) => {
            const nombre = fila.querySelector('.nombre').getBoundingClientRect();
            const cuantos = fila.querySelector('.cuantos');
            return {
              nombre: [Math.round(nombre.width), Math.round(nombre.height)],
              fila: Math.round(fila.getBoundingClientRect().height),
              cortado: cuantos.scrollWidth > cuantos.clientWidth,
              titulo: cuantos.title,
            };
          }),
        );
      const con = (midfast) => ({ valor: { mundos: { midfast: { online: true, players: midfast }, slow: { online: true, players: 3 } } } });
      return banco.en({ respuestas: { estado: [con(12), con(1_234_567_890_123), con(2 ** 53), con(1e21)] } }, async (b) => {
        const antes = await medidas(b);
        assert.equal(antes[0].cortado, false);
        for (const [players, cortado] of [[1_234_567_890_123, false], [2 ** 53, null], [1e21, true]]) {
          await b.avanzar(60_000);
          const ahora = await medidas(b);
          assert.deepEqual(ahora.map((m) => [m.nombre, m.fila]), antes.map((m) => [m.nombre, m.fila]), String(players));
          if (cortado !== null) assert.equal(ahora[0].cortado, cortado, String(players));
          assert.equal(ahora[0].titulo, (await filas(b))[0][1]);
        }
      });
    });

    it('draws the state dots: green with a glow, red, grey', LIMITE, () =>
      banco.en({ respuestas: { estado: { valor: { mundos: { midfast: { online: true, players: 5 } } } } } }, async (b) => {
        const puntos = () =>
          b.page.$$eval('.punto', (lista) =>
            lista.map((p) => [getComputedStyle(p).backgroundColor, getComputedStyle(p).boxShadow]),
          );
        assert.deepEqual(await puntos(), [
          ['rgb(79, 196, 138)', 'rgba(79, 196, 138, 0.6) 0px 0px 8px 0px'],
          ['rgb(103, 112, 124)', 'none'],
        ]);
        await b.page.evaluate(() => document.querySelector('.mundo').classList.replace('arriba', 'abajo'));
        assert.deepEqual((await puntos())[0], ['rgb(232, 100, 91)', 'none']);
      }),
    );
  });

  describe('release notes', () => {
    it('lists the first six of eight releases, in the order received', LIMITE, () => {
      const ocho = Array.from({ length: 8 }, (_, i) => ({
        version: `1.${8 - i}.0`,
        fecha: '2025-03-05',
        titulo: `Notas ${8 - i}`,
      }));
      return banco.en({ respuestas: { novedades: { valor: { versiones: ocho } } } }, async (b) => {
        const lista = await versiones(b);
        assert.deepEqual(
          lista.map((v) => [v.clase, v.cabeza[0][1], v.titulo]),
          ocho.slice(0, 6).map((v) => ['version', `Versión ${v.version}`, v.titulo]),
        );
        assert.equal(await b.$('#sin-novedades').isHidden(), true);
        // A list long enough to scroll takes the keyboard; its ring follows the panel's corners.
        await b.$('#versiones').evaluate((l) => {
          l.tabIndex = -1;  // as scrolling makes it, whatever its length here
          l.focus({ focusVisible: true });
        });
        const anillo = await b.$('#versiones').evaluate((l) => {
          const estilo = getComputedStyle(l);
          return [estilo.outlineStyle, estilo.outlineOffset, estilo.borderBottomLeftRadius, estilo.borderBottomRightRadius,
            getComputedStyle(l.closest('.novedades')).borderBottomLeftRadius];
        });
        assert.deepEqual(anillo, ['solid', '-2px', '8px', '8px', '8px']);
      });
    });

    for (const [caso, respuesta] of [
      ['an empty list', { valor: { versiones: [] } }],
      ['a rejection', { error: 'el portal no responde' }],
      ['versiones not a list', { valor: { versiones: { version: '1.0.0' } } }],
      ['a null answer', { valor: null }],
    ]) {
      it(`shows the note that points to the portal for ${caso}`, LIMITE, () =>
        banco.en({ respuestas: { novedades: respuesta } }, async (b) => {
          assert.deepEqual(await versiones(b), []);
          assert.equal(await b.$('#sin-novedades').isVisible(), true);
          assert.equal(await b.texto('#sin-novedades'), 'Las novedades están en el portal.');
        }),
      );
    }

    const fechas = [
      { version: '2.0.0', programada: '2025-03-05T23:30:00Z', fecha: '2025-03-01', titulo: 'Temporada' },
      { version: '1.9.1', programada: '2025-03-06T02:30:00Z', titulo: 'Pasada la medianoche en UTC' },
      { version: '1.9.0', fecha: '2025-03-05', titulo: 'Marzo' },
      { version: '1.8.0', fecha: '2024-12-31', titulo: 'Fin de año' },
      { version: '1.7.0', fecha: '2025-01-01', titulo: 'Año nuevo' },
      { version: '1.6.0', titulo: 'Sin fecha' },
    ];
    const cabezas = [
      [['numero', 'Versión 2.0.0'], ['programada', 'Programada: miércoles, 5 de marzo, 20:30']],
      [['numero', 'Versión 1.9.1'], ['programada', 'Programada: miércoles, 5 de marzo, 23:30']],
      [['numero', 'Versión 1.9.0'], ['', '5 de marzo']],
      [['numero', 'Versión 1.8.0'], ['', '31 de diciembre']],
      [['numero', 'Versión 1.7.0'], ['', '1 de enero']],
      [['numero', 'Versión 1.6.0']],
    ];
    for (const zona of ['Pacific/Kiritimati', 'Pacific/Pago_Pago', 'America/Argentina/Buenos_Aires', 'Asia/Tokyo']) {
      it(`dates read the same with the computer in ${zona}: scheduled in Buenos Aires time, plain dates by day`, LIMITE, () =>
        banco.en({ zona, respuestas: { novedades: { valor: { versiones: fechas } } } }, async (b) => {
          assert.deepEqual(
            (await versiones(b)).map((v) => v.cabeza),
            cabezas,
          );
        }),
      );
    }

    it('sets every text as plain text and shows chips only for non-empty highlights', LIMITE, () => {
      const marcado = '<img src="x" alt="x"><b>negrita</b>';
      const lista = [
        { version: '<i>3</i>', titulo: marcado, destacados: ['<em>uno</em>', '', 'Clanes'] },
        { version: '2.9.0', titulo: '', destacados: [] },
        { version: '2.8.0', destacados: 'no es una lista' },
        null,
      ];
      return banco.en({ respuestas: { novedades: { valor: { versiones: lista } } } }, async (b) => {
        assert.deepEqual(await versiones(b), [
          {
            clase: 'version',
            cabeza: [['numero', 'Versión <i>3</i>']],
            titulo: marcado,
            chips: ['<em>uno</em>', '', 'Clanes'],
          },
          { clase: 'version', cabeza: [['numero', 'Versión 2.9.0']], titulo: '', chips: null },
          { clase: 'version', cabeza: [['numero', 'Versión 2.8.0']], titulo: '', chips: null },
          { clase: 'version', cabeza: [['numero', 'Versión ']], titulo: '', chips: null },
        ]);
        assert.equal(await b.page.locator('#versiones img, #versiones b, #versiones i, #versiones em').count(), 0);
        assert.equal(b.pedidos.some((url) => url.endsWith('/x')), false);
      });
    });
  });
});
