// Texts of any length keep the layout: a word without spaces (an address, a hash, a name) in a
// release title, a highlight, the game-data line, an error or the footer wraps or is cut inside
// its box, and the news panel, "Todas" and "Ajustes" stay inside the 1000 × 620 window.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { abrirBanco, VENTANA } from './pagina.mjs';

const LIMITE = { timeout: 30_000 };

const palabra = (n) => 'https://kestrune.ar/' + 'x'.repeat(n - 20);

// Every listed element lies inside the window, and none of them has text spilling out of it.
const fuerasDeLugar = (b, selectores) =>
  b.page.evaluate(
    ([lista, ventana]) => {
      const mal = [];
      for (const selector of lista) {
        for (const e of document.querySelectorAll(selector)) {
          const r = e.getBoundingClientRect();
          if (r.width === 0 && r.height === 0) continue;
          if (r.left < -0.5 || r.top < -0.5 || r.right > ventana.width + 0.5 || r.bottom > ventana.height + 0.5) {
            mal.push(`${selector} at ${Math.round(r.left)},${Math.round(r.top)}-${Math.round(r.right)},${Math.round(r.bottom)}`);
          }
          const estilo = getComputedStyle(e);
          const recorta = estilo.overflowX !== 'visible' || estilo.textOverflow === 'ellipsis';
          if (!recorta && e.scrollWidth > e.clientWidth + 1) mal.push(`${selector} spills ${e.scrollWidth - e.clientWidth}px`);
        }
      }
      if (document.documentElement.scrollWidth > ventana.width) mal.push('the page scrolls sideways');
      return mal;
    },
    [selectores, VENTANA],
  );

const CAJAS = ['.novedades', '.novedades header a', '#ajustes-boton', '.lado', '.pie', '#jugar'];

describe('long texts', () => {
  let banco;
  before(async () => {
    banco = await abrirBanco();
  });
  after(() => banco?.cerrar());

  const casos = [
    {
      donde: 'a release title and a highlight',
      respuestas: {
        novedades: {
          valor: {
            versiones: [
              { version: '1.4.0', fecha: '2025-02-26', titulo: palabra(300), destacados: [palabra(65), 'Clanes'] },
              { version: '1.3.0', fecha: '2025-02-03', titulo: palabra(65), destacados: [palabra(300)] },
            ],
          },
        },
      },
      textos: ['.versiones h3', '.versiones li'],
    },
    {
      donde: 'the game-data line with an error',
      respuestas: { precarga: { error: palabra(300) } },
      textos: ['#parche-texto', '#parche'],
    },
    { donde: 'the footer', respuestas: { version: { valor: palabra(300) } }, textos: ['#app-texto', '#app'] },
    {
      donde: 'the footer with an update error',
      respuestas: { actualizar: { error: palabra(300) } },
      textos: ['#app-texto', '#app'],
    },
  ];
  for (const caso of casos) {
    it(`keeps the layout with one long word in ${caso.donde}`, LIMITE, () =>
      banco.en({ respuestas: caso.respuestas }, async (b) => {
        await b.page.waitForTimeout(300);
        assert.deepEqual(await fuerasDeLugar(b, [...CAJAS, ...caso.textos]), []);
      }),
    );
  }
});
