// The launcher's own update, in the footer, and how it holds back the game-data check.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { abrirBanco } from './pagina.mjs';

const LIMITE = { timeout: 20_000 };
const ROJO = 'rgb(232, 100, 91)';

describe('launcher update footer', () => {
  let banco;
  before(async () => {
    banco = await abrirBanco();
  });
  after(() => banco?.cerrar());

  const finales = [
    ['no update', {}, { texto: 'Kestrune 1.0.3 · al día', clase: 'app', barra: null }],
    [
      'failed check',
      { actualizar: { error: 'sin conexión' } },
      { texto: 'Kestrune 1.0.3 · no se pudo buscar actualizaciones', clase: 'app error', barra: null },
    ],
    ['version rejected', { version: { error: 'no' } }, { texto: 'Kestrune · al día', clase: 'app', barra: null }],
    ['empty version', { version: { valor: '' } }, { texto: 'Kestrune · al día', clase: 'app', barra: null }],
  ];
  for (const [caso, respuestas, pie] of finales) {
    it(`${caso}: footer reads "${pie.texto}" and the game-data check starts`, LIMITE, () =>
      banco.en({ respuestas }, async (b) => {
        assert.deepEqual(await b.pie(), pie);
        assert.deepEqual((await b.llamadas()).at(-1), { command: 'precarga', args: { reparar: false } });
        const color = await b.$('#app').evaluate((e) => getComputedStyle(e).color);
        assert.equal(color === ROJO, pie.clase === 'app error');
        assert.equal((await b.linea()).sinEsperar, true);
      }),
    );
  }

  it('names the package manager of a packaged launcher in place of searching for updates', LIMITE, () =>
    banco.en(
      {
        respuestas: { actualizar: 'espera' },
        // As the host says it for a launcher installed from the Debian package.
        guionDelHost: "Object.defineProperty(window, '__KESTRUNE_GESTOR_DE_PAQUETES__', {value: \"apt\"});",
      },
      async (b) => {
        const pie = { texto: 'Kestrune 1.0.3 · se actualiza con apt', clase: 'app', barra: null };
        assert.deepEqual(await b.pie(), pie);
        await b.responder('actualizar', { valor: null });
        assert.deepEqual(await b.pie(), pie);
        assert.deepEqual((await b.llamadas()).at(-1), { command: 'precarga', args: { reparar: false } });
      },
    ),
  );

  it('shows the download rounded to the nearest percent, then the installation, and never checks the game', LIMITE, () =>
    banco.en({ respuestas: { actualizar: 'espera' } }, async (b) => {
      const bajando = (bajado, total) => ({ fase: 'bajando', version: '1.1.0', bajado, total });
      const instalando = 'Instalando la 1.1.0: el launcher vuelve a abrir solo en unos segundos.';
      const pasos = [
        [bajando(995, 1000), 'Actualizando el launcher a la 1.1.0… 100 %', '100%'],
        [bajando(524_288_000, 943_718_400), 'Actualizando el launcher a la 1.1.0… 56 %', '56%'],
        [bajando(994, 1000), 'Actualizando el launcher a la 1.1.0… 99 %', '99%'],
        [bajando(262_144, null), 'Actualizando el launcher a la 1.1.0… 0 %', '0%'],
        [{ fase: 'instalando', version: '1.1.0' }, instalando, '100%'],
        [{ fase: 'otra' }, instalando, '100%'],
      ];
      for (const [mensaje, texto, barra] of pasos) {
        await b.mensaje(mensaje);
        assert.deepEqual(await b.pie(), { texto, clase: 'app', barra }, JSON.stringify(mensaje));
        const { jugar, sinEsperar } = await b.linea();
        assert.deepEqual({ jugar, sinEsperar }, { jugar: false, sinEsperar: false });
      }

      await b.responder('actualizar', { valor: 'instalando' });
      assert.equal((await b.pie()).texto, instalando);

      // Repair only closes the dialog while the launcher is being replaced.
      await b.$('#ajustes-boton').click();
      await b.$('#reparar').click();
      assert.equal(await b.$('#ajustes').isHidden(), true);

      // The start-up watchdog still fires, but Play stays off: the launcher is closing.
      await b.avanzar(45_000);
      const linea = await b.linea();
      assert.equal(linea.texto, 'No se pudo comprobar el juego: Jugar lo baja al entrar.');
      assert.deepEqual({ jugar: linea.jugar, sinEsperar: linea.sinEsperar }, { jugar: false, sinEsperar: false });
      assert.equal(await b.veces('precarga'), 0);
    }),
  );

  it('gives Play back when the update fails after its download started', LIMITE, () =>
    banco.en({ respuestas: { actualizar: 'espera' } }, async (b) => {
      await b.mensaje({ fase: 'bajando', version: '1.1.0', bajado: 10, total: 100 });
      assert.equal((await b.linea()).sinEsperar, false);

      await b.responder('actualizar', { error: 'la firma no coincide' });
      assert.deepEqual(await b.pie(), {
        texto: 'Kestrune 1.0.3 · no se pudo buscar actualizaciones',
        clase: 'app error',
        barra: null,
      });
      assert.deepEqual((await b.llamadas()).at(-1), { command: 'precarga', args: { reparar: false } });
      assert.equal((await b.linea()).sinEsperar, true);
      await b.emitir({ fase: 'listo', bajado: 0, total: 0 });
      assert.equal((await b.linea()).jugar, true);
    }),
  );

  it('treats a malformed channel message as a sign of an update', LIMITE, () =>
    banco.en({ respuestas: { actualizar: 'espera' } }, async (b) => {
      await b.mensaje(null);
      assert.deepEqual(await b.pie(), { texto: 'Kestrune 1.0.3 · buscando actualizaciones…', clase: 'app', barra: null });
      assert.equal((await b.linea()).sinEsperar, false);
    }),
  );
});
