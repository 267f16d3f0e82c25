// Orders the page does not choose: update messages handled after their command answered, late
// reports of a check the page no longer follows, the same failure twice.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { abrirBanco } from './pagina.mjs';

const LIMITE = { timeout: 20_000 };
const AL_DIA = { texto: 'El juego está al día.', clase: 'parche listo', barra: null, jugar: true, sinEsperar: false };

describe('orders of events', () => {
  let banco;
  before(async () => {
    banco = await abrirBanco();
  });
  after(() => banco?.cerrar());

  const tarde = [
    {
      caso: 'an "instalando" after the refusal',
      respuesta: { error: 'sin conexión' },
      mensaje: { fase: 'instalando', version: '1.1.0' },
      pie: { texto: 'Kestrune 1.0.3 · no se pudo buscar actualizaciones', clase: 'app error', barra: null },
    },
    {
      caso: 'a "bajando" after a null answer',
      respuesta: { valor: null },
      mensaje: { fase: 'bajando', version: '1.1.0', bajado: 1, total: 2 },
      pie: { texto: 'Kestrune 1.0.3 · al día', clase: 'app', barra: null },
    },
  ];
  for (const { caso, respuesta, mensaje, pie } of tarde) {
    it(`changes nothing for an update message handled after its command answered: ${caso}`, LIMITE, () =>
      banco.en({ respuestas: { actualizar: 'espera' } }, async (b) => {
        await b.responder('actualizar', respuesta);
        await b.mensaje(mensaje);
        assert.deepEqual(await b.pie(), pie);
        assert.equal((await b.linea()).sinEsperar, true, '"Jugar sin esperar" stays');
        await b.emitir({ fase: 'listo', bajado: 0, total: 0, error: null });
        assert.deepEqual(await b.linea(), AL_DIA);
      }),
    );
  }
});

describe('repair', () => {
  let banco;
  before(async () => {
    banco = await abrirBanco();
  });
  after(() => banco?.cerrar());

  const BORRANDO = { texto: 'Borrando los datos del juego…', clase: 'parche', barra: null, jugar: false, sinEsperar: true };

  it('follows only the preload it started: late reports of the first check change nothing', LIMITE, () =>
    banco.en({ respuestas: { precarga: [{ valor: null }, 'espera', 'espera'] } }, async (b) => {
      await b.emitir({ fase: 'bajando', bajado: 41, total: 100, error: null });
      await b.$('#ajustes-boton').click();
      await b.$('#reparar').click();
      assert.deepEqual(await b.linea(), BORRANDO);
      await b.emitir({ fase: 'bajando', bajado: 42, total: 100, error: null });
      await b.emitir({ fase: 'listo', bajado: 0, total: 0, error: null });
      assert.deepEqual(await b.linea(), BORRANDO, 'the old check does not end the repair');

      // A second repair before the first answered: the first one's answer opens nothing.
      await b.$('#ajustes-boton').click();
      await b.$('#reparar').click();
      await b.responder('precarga', { valor: null });
      await b.emitir({ fase: 'listo', bajado: 0, total: 0, error: null });
      assert.deepEqual(await b.linea(), BORRANDO);
      await b.responder('precarga', { valor: null });

      await b.emitir({ fase: 'bajando', bajado: 10, total: 100, error: null });
      assert.equal((await b.linea()).texto, 'Actualizando el juego: 10 % · 0 de 0 MB');
      // The watchdog measures the repair's silence, not the old check's.
      await b.avanzar(44_000);
      await b.emitir({ fase: 'listo', bajado: 0, total: 0, error: null });
      assert.deepEqual(await b.linea(), AL_DIA);
    }),
  );

  it('ends a repair by its own refusal only, not by a late refusal of an earlier call', LIMITE, () =>
    banco.en({ respuestas: { precarga: ['espera', 'espera'] } }, async (b) => {
      await b.$('#ajustes-boton').click();
      await b.$('#reparar').click();
      await b.responder('precarga', { error: 'viejo' });
      assert.deepEqual(await b.linea(), BORRANDO);
      await b.responder('precarga', { error: 'nuevo' });
      assert.equal((await b.linea()).texto, 'No se pudo comprobar el juego (nuevo): Jugar lo baja al entrar.');
    }),
  );
});

describe('Play failing twice', () => {
  let banco;
  before(async () => {
    banco = await abrirBanco();
  });
  after(() => banco?.cerrar());

  it('shows and says the second identical failure as well', LIMITE, () =>
    banco.en({ respuestas: { jugar: { error: 'sin ventana' } } }, async (b) => {
      const ERROR = 'No se pudo abrir el juego: sin ventana';
      const visto = () => b.$('#parche-texto').evaluate((e) => getComputedStyle(e).visibility);
      await b.emitir({ fase: 'listo', bajado: 0, total: 0, error: null });
      for (const vez of [1, 2, 3]) {
        await b.$('#jugar').click();
        if (vez > 1) {
          assert.equal(await visto(), 'hidden', `failure ${vez}: the line blinks out`);
          assert.equal(await b.dicho('#parche'), '', `failure ${vez}: the live region is emptied`);
          await b.avanzar(300);
        }
        assert.equal(await visto(), 'visible');
        assert.equal(await b.dicho('#parche'), ERROR, `failure ${vez} is said`);
        assert.equal((await b.linea()).texto, ERROR);
        await b.avanzar(1500);
        assert.equal((await b.linea()).jugar, true);
      }
    }),
  );
});
