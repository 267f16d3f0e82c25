// A minimum font size of 20 (a browser or system setting of players with low vision), at the
// usual device scales: in the fixed 1000 × 620 window every control stays visible and can be
// clicked where it is drawn, and nothing is painted over anything else.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { abrirBanco, capturar } from './pagina.mjs';

const LIMITE = { timeout: 60_000 };

const NOVEDADES = {
  valor: {
    versiones: Array.from({ length: 4 }, (_, i) => ({
      version: `1.${4 - i}.0`,
      fecha: '2025-02-26',
      titulo: 'Temporada de otoño: el Paso de Kestrune',
      destacados: ['Nuevo mapa', 'Clanes', 'Arena 2 contra 2'],
    })),
  },
};

// Every control the player can reach, brought into view as the keyboard or a wheel would: what
// does not lie inside the window, or is not what a click at its centre hits.
const inalcanzables = (b) =>
  b.page.evaluate(() => {
    const mal = [];
    const nombre = (e) => `${e.tagName.toLowerCase()}#${e.id || e.textContent.trim()}`;
    const controles = [...document.querySelectorAll('button, a[href], input')].filter(
      (e) => e.checkVisibility() && !e.closest('[inert]'),
    );
    for (const e of controles) {
      e.scrollIntoView({ block: 'nearest', inline: 'nearest' });
      const r = e.getBoundingClientRect();
      if (r.left < 0 || r.top < 0 || r.right > innerWidth || r.bottom > innerHeight) {
        mal.push(`${nombre(e)} outside the window: ${Math.round(r.top)}..${Math.round(r.bottom)}`);
        continue;
      }
      const dado = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      if (!dado || !e.contains(dado)) mal.push(`${nombre(e)} is under ${dado ? nombre(dado) : 'nothing'}`);
    }
    return mal;
  });

const caja = (b, selector) => b.$(selector).evaluate((e) => e.getBoundingClientRect().toJSON());

for (const escala of [1, 1.25, 1.5, 2]) {
  describe(`minimum font size 20 at device scale ${escala}`, () => {
    let banco;
    before(async () => {
      banco = await abrirBanco({ letraMinima: 20, escala });
    });
    after(() => banco?.cerrar());

    it('keeps every control visible and clickable, during a download and after it', LIMITE, () =>
      banco.en({ respuestas: { novedades: NOVEDADES } }, async (b) => {
        await b.page.evaluate(() => document.fonts.ready);
        assert.equal(await b.$('.enlaces a').first().evaluate((e) => getComputedStyle(e).fontSize), '20px');
        await b.emitir({ fase: 'bajando', bajado: 524_288_000, total: 943_718_400 });
        assert.deepEqual(await inalcanzables(b), []);
        if (escala === 1) await capturar(b.page, 'letra-20-bajando');

        await b.emitir({ fase: 'listo', bajado: 0, total: 0 });
        assert.deepEqual(await inalcanzables(b), []);
        const pie = await caja(b, '.pie');
        assert.ok((await caja(b, '.novedades')).bottom <= pie.top, 'the news panel ends above the footer');
        assert.ok((await caja(b, '.launcher')).bottom <= pie.top, 'the main area ends above the footer');

        // Each link, clicked where it is drawn, opens.
        const enlaces = await b.$('a[data-afuera]').evaluateAll((es) => es.filter((e) => e.checkVisibility()).length);
        for (let i = 0; i < enlaces; i++) {
          const enlace = b.$('a[data-afuera]:visible').nth(i);
          await enlace.evaluate((e) => e.scrollIntoView({ block: 'nearest' }));
          const r = await enlace.evaluate((e) => e.getBoundingClientRect().toJSON());
          await b.page.mouse.click(r.left + r.width / 2, r.top + r.height / 2);
        }
        assert.equal(await b.veces('abrir_afuera'), 4);

        await b.$('#ajustes-boton').click();
        assert.deepEqual(await inalcanzables(b), []);
        if (escala === 1) await capturar(b.page, 'letra-20-ajustes');

        // The longest game-data line: an error cut at three lines.
        await b.$('#reparar').click();
        await b.emitir({ fase: 'error', bajado: 0, total: 0, error: 'no queda espacio en el disco '.repeat(8) });
        assert.deepEqual(await inalcanzables(b), []);
      }),
    );
  });
}
