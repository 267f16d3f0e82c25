// The settings dialog (open, close, save, repair, the keyboard focus kept inside) and the links
// that open outside, by any click that follows a link.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { abrirBanco, CHAT, ORIGEN, PORTAL } from './pagina.mjs';

const LIMITE = { timeout: 20_000 };

// Dialog state as the user and assistive technology see it.
const dialogo = (b) =>
  b.page.evaluate(() => ({
    abierto: !document.getElementById('ajustes').hidden,
    expandido: document.getElementById('ajustes-boton').getAttribute('aria-expanded'),
    foco: document.activeElement?.id || null,
  }));
const ABIERTO = { abierto: true, expandido: 'true', foco: 'pantalla-completa' };
const CERRADO = { abierto: false, expandido: 'false', foco: 'ajustes-boton' };

const guardados = async (b) =>
  (await b.llamadas()).filter((l) => l.command === 'guardar_ajustes').map((l) => l.args);

describe('settings and links', () => {
  let banco;
  before(async () => {
    banco = await abrirBanco();
  });
  after(() => banco?.cerrar());

  it('opens on the button and closes by Escape, the backdrop or Listo, but not by a click in the box or a drag out of it', LIMITE, () =>
    banco.en({}, async (b) => {
      await b.page.keyboard.press('Escape');
      assert.deepEqual(await dialogo(b), { abierto: false, expandido: 'false', foco: null }, 'Escape when closed');

      const cierres = [
        ['Escape', () => b.page.keyboard.press('Escape')],
        ['backdrop', () => b.$('#ajustes').click({ position: { x: 10, y: 10 } })],
        ['Listo', () => b.$('#ajustes-cerrar').click()],
      ];
      for (const [como, cerrar] of cierres) {
        await b.$('#ajustes-boton').click();
        assert.deepEqual(await dialogo(b), ABIERTO, `open before ${como}`);
        await b.$('.ajustes-caja').click({ position: { x: 5, y: 5 } });
        await b.$('#ajustes-titulo').click();
        assert.equal((await dialogo(b)).abierto, true, 'a click inside the box');
        // A press in the box released over the backdrop (selecting text, say) is no click on it.
        const caja = await b.$('.ajustes-caja').boundingBox();
        await b.page.mouse.move(caja.x + 20, caja.y + 20);
        await b.page.mouse.down();
        await b.page.mouse.move(10, 10, { steps: 4 });
        await b.page.mouse.up();
        assert.equal((await dialogo(b)).abierto, true, 'a drag from the box to the backdrop');
        await cerrar();
        assert.deepEqual(await dialogo(b), CERRADO, `closed by ${como}`);
      }
      assert.equal(await b.veces('guardar_ajustes'), 0);
    }),
  );

  it('shows the stored settings and saves the whole record, unknown fields included, on each change', LIMITE, () => {
    const guardado = { pantalla_completa: true, minimizar_al_jugar: false, idioma: 'es', ventana: { ancho: 1280 } };
    const respuestas = { leer_ajustes: { valor: guardado }, guardar_ajustes: [{ valor: null }, { error: 'disco lleno' }] };
    return banco.en({ respuestas }, async (b) => {
      assert.equal(await b.$('#pantalla-completa').isChecked(), true);
      assert.equal(await b.$('#minimizar').isChecked(), false);
      await b.$('#ajustes-boton').click();

      await b.$('#minimizar').click();
      await b.page.getByText('Abrir el juego en pantalla completa').click();
      assert.deepEqual(await guardados(b), [
        { ajustes: { ...guardado, minimizar_al_jugar: true } },
        { ajustes: { ...guardado, minimizar_al_jugar: true, pantalla_completa: false } },
      ]);
      assert.equal(await b.$('#pantalla-completa').isChecked(), false, 'a failed save keeps the choice');
      assert.equal(await b.$('#minimizar').isChecked(), true);
    });
  });

  it('keeps the defaults when the settings cannot be read', LIMITE, () =>
    banco.en({ respuestas: { leer_ajustes: { error: 'archivo dañado' } } }, async (b) => {
      assert.equal(await b.$('#pantalla-completa').isChecked(), false);
      assert.equal(await b.$('#minimizar').isChecked(), true);
      await b.$('#ajustes-boton').click();
      await b.$('#pantalla-completa').check();
      assert.deepEqual(await guardados(b), [{ ajustes: { pantalla_completa: true, minimizar_al_jugar: true } }]);
    }),
  );

  it('repairs: closes the dialog and starts the check with reparar, even while a check runs', LIMITE, () =>
    banco.en({}, async (b) => {
      const reparar = async () => {
        await b.$('#ajustes-boton').click();
        await b.$('#reparar').click();
        assert.deepEqual(await dialogo(b), CERRADO);
        assert.deepEqual((await b.llamadas()).at(-1), { command: 'precarga', args: { reparar: true } });
        assert.deepEqual(await b.linea(), {
          texto: 'Borrando los datos del juego…',
          clase: 'parche',
          barra: null,
          jugar: false,
          sinEsperar: true,
        });
      };
      await b.emitir({ fase: 'bajando', bajado: 1, total: 2 });
      await reparar();
      await b.emitir({ fase: 'listo', bajado: 0, total: 0 });
      assert.equal((await b.linea()).jugar, true);
      await reparar();
      assert.equal(await b.veces('precarga'), 3);

      // The repair is watched like any check.
      await b.avanzar(45_000);
      assert.equal((await b.linea()).texto, 'No se pudo comprobar el juego: Jugar lo baja al entrar.');
    }),
  );

  it('sends marked links to the system browser and stays on the page', LIMITE, () =>
    banco.en({ respuestas: { novedades: { valor: { versiones: [] } } } }, async (b) => {
      const enlaces = [
        ['.enlaces a >> nth=0', `${PORTAL}/`],
        ['.enlaces a >> nth=1', `${PORTAL}/registro`],
        ['.enlaces a >> nth=2', `${CHAT}`],
        ['.novedades header a', `${PORTAL}/actualizaciones`],
        ['#sin-novedades a', `${PORTAL}/actualizaciones`],
      ];
      for (const [selector, url] of enlaces) {
        await b.$(selector).click();
        assert.deepEqual((await b.llamadas()).at(-1), { command: 'abrir_afuera', args: { url } }, selector);
      }
      // Keyboard activation goes the same way.
      await b.$('.enlaces a >> nth=0').focus();
      await b.page.keyboard.press('Enter');
      assert.equal(await b.veces('abrir_afuera'), enlaces.length + 1);

      // Anything else is left alone.
      await b.$('.nombre >> nth=0').click();
      await b.$('#novedades-titulo').click();
      assert.equal(await b.veces('abrir_afuera'), enlaces.length + 1);

      assert.equal(b.page.url(), `${ORIGEN}/`);
      assert.deepEqual(
        b.pedidos.filter((url) => !url.startsWith(ORIGEN)),
        [],
        'no request left the page',
      );
    }),
  );

  it('catches a click on an element inside a marked link and sends the absolute address', LIMITE, () =>
    banco.en({}, async (b) => {
      await b.page.evaluate(() => {
        const a = Object.assign(document.createElement('a'), { href: 'ayuda', textContent: 'Ayuda' });
        a.dataset.afuera = '';
        a.append(Object.assign(document.createElement('strong'), { textContent: ' ya' }));
        document.querySelector('.enlaces').append(a);
      });
      await b.$('.enlaces strong').click();
      assert.deepEqual((await b.llamadas()).at(-1), { command: 'abrir_afuera', args: { url: `${ORIGEN}/ayuda` } });
      assert.equal(b.page.url(), `${ORIGEN}/`);
    }),
  );

  it('keeps the keyboard focus inside the open dialog, both ways', LIMITE, () =>
    banco.en({}, async (b) => {
      await b.$('#ajustes-boton').click();
      const dentro = () => b.page.evaluate(() => document.querySelector('.ajustes-caja').contains(document.activeElement));
      for (const tecla of ['Tab', 'Shift+Tab']) {
        for (let i = 0; i < 8; ++i) {
          await b.page.keyboard.press(tecla);
          assert.ok(await dentro(), `${tecla} ${i + 1} left the dialog`);
        }
      }
    }),
  );

  it('sends a middle click or a Ctrl+click on a link outside, like a plain click', LIMITE, () =>
    banco.en({}, async (b) => {
      const paginas = b.page.context().pages().length;
      await b.$('nav.enlaces a').first().click({ button: 'middle' });
      await b.$('nav.enlaces a').first().click({ modifiers: ['Control'] });
      await b.$('nav.enlaces a').first().click({ button: 'right' });
      await b.page.waitForTimeout(200);
      const afuera = (await b.llamadas()).filter((l) => l.command === 'abrir_afuera');
      assert.deepEqual(afuera.map((l) => l.args.url), ['https://kestrune.ar/', 'https://kestrune.ar/']);
      assert.equal(b.page.context().pages().length, paginas, 'no page of its own opened');
    }),
  );
});
