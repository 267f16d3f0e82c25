// The page's markup and layout in the launcher window (1000 × 620), under the
// Content-Security-Policy the host sends, and screenshots of its main states.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { abrirBanco, capturar, CAPTURAS, HAY_LOGO, HTML, VENTANA } from './pagina.mjs';

const LIMITE = { timeout: 30_000 };

const ESTADO = { valor: { mundos: { midfast: { online: true, players: 1234 }, slow: { online: false, players: 0 } } } };
const NOVEDADES = {
  valor: {
    versiones: [
      {
        version: '1.4.0',
        programada: '2025-03-05T23:30:00Z',
        titulo: 'Temporada de otoño: el Paso de Kestrune',
        destacados: ['Nuevo mapa', 'Clanes', 'Arena 2 contra 2'],
      },
      { version: '1.3.2', fecha: '2025-02-26', titulo: 'Correcciones del mercado', destacados: [] },
      { version: '1.3.1', fecha: '2025-02-20', titulo: 'Equilibrio de clases', destacados: ['Mago', 'Guerrero'] },
      { version: '1.3.0', fecha: '2025-02-03', titulo: 'Monturas', destacados: ['Caballos', 'Establos'] },
    ],
  },
};
const CONTENIDO = { estado: ESTADO, novedades: NOVEDADES };

// Position and size of an element, rounded to whole pixels.
const caja = (b, selector) =>
  b.$(selector).evaluate((e) => {
    const r = e.getBoundingClientRect();
    return { x: Math.round(r.x), y: Math.round(r.y), ancho: Math.round(r.width), alto: Math.round(r.height) };
  });

describe('layout', () => {
  let banco;
  before(async () => {
    banco = await abrirBanco();
  });
  after(() => banco?.cerrar());

  it('has the markup the host, the style sheet and assistive technology rely on', LIMITE, () =>
    banco.en({}, async (b) => {
      // Read from the file as served, before any script has touched it.
      const contrato = [
        ['html', 'lang', 'es'],
        ['meta[charset]', 'charset', 'utf-8'],
        ['meta[name="viewport"]', 'content', 'width=device-width, initial-scale=1'],
        ['title', '#texto', 'Kestrune'],
        ['head link', 'rel href', 'stylesheet launcher.css'],
        ['body > :last-child', 'src', 'launcher.js'],
        ['main.launcher > section.lado > img.logo', 'src alt width height', 'img/logo.webp Kestrune 260 268'],
        ['ul.mundos', 'aria-label', 'Mundos'],
        ['li.mundo', 'data-mundo', 'midfast slow'],
        ['li.mundo .punto', 'aria-hidden', 'true true'],
        ['li.mundo .nombre', '#texto', 'Midfast Slow'],
        ['li.mundo .cuantos', '#texto', '… …'],
        ['button#jugar.jugar', 'type disabled #texto', 'button null Jugar'],
        ['div#parche.parche', 'aria-live', 'polite'],
        ['#parche > span#parche-texto.parche-texto', '#texto', 'Comprobando los archivos del juego…'],
        ['#parche > span#parche-barra.barra.parche-barra', 'hidden', ''],
        ['#parche-barra > span#parche-relleno', '#texto', ''],
        ['#parche > button#sin-esperar.sin-esperar', 'type hidden #texto', 'button  Jugar sin esperar'],
        ['nav.enlaces', 'aria-label', 'Enlaces'],
        ['nav.enlaces > a[data-afuera]', '#texto', 'Portal Crear cuenta Discord'],
        ['section.novedades', 'aria-labelledby', 'novedades-titulo'],
        ['.novedades > header > h2#novedades-titulo', '#texto', 'Novedades'],
        ['.novedades > header > a[data-afuera]', '#texto', 'Todas'],
        ['.novedades > ol#versiones.versiones', '#texto', ''],
        ['.novedades > p#sin-novedades.vacio', 'hidden #texto', ' Las novedades están en el portal.'],
        ['#sin-novedades > a[data-afuera]', '#texto', 'portal'],
        ['footer.pie > div#app.app > span#app-texto', '#texto', 'Kestrune'],
        ['#app > span#app-barra.barra', 'hidden', ''],
        ['#app-barra > span#app-relleno', '#texto', ''],
        [
          'footer.pie > button#ajustes-boton.ajustes-boton',
          'type aria-expanded aria-controls #texto',
          'button false ajustes Ajustes',
        ],
        ['body > div#ajustes.ajustes', 'hidden', ''],
        ['#ajustes > div.ajustes-caja', 'role aria-modal aria-labelledby', 'dialog true ajustes-titulo'],
        ['.ajustes-caja > h2#ajustes-titulo', '#texto', 'Ajustes'],
        ['label.opcion > input[type="checkbox"]', 'id', 'pantalla-completa minimizar'],
        [
          'label.opcion > span',
          '#texto',
          'Abrir el juego en pantalla completaF11 o Alt + Enter la ponen y la sacan. ' +
            'Minimizar el launcher al jugarVuelve cuando cierras el juego.',
        ],
        ['label.opcion > span > small', '#texto', 'F11 o Alt + Enter la ponen y la sacan. Vuelve cuando cierras el juego.'],
        ['div.reparar > button#reparar.reparar-boton', 'type #texto', 'button Reparar los datos del juego'],
        [
          'div.reparar > small',
          '#texto',
          'Los borra y los vuelve a bajar (unos 900 MB). Sirve si el juego no carga bien.',
        ],
        ['.ajustes-caja > button#ajustes-cerrar.cerrar', 'type #texto', 'button Listo'],
      ];
      const leido = await b.page.evaluate(
        ([html, filas]) => {
          const doc = new DOMParser().parseFromString(html, 'text/html');
          return filas.map(([selector, que]) =>
            [...doc.querySelectorAll(selector)]
              .map((e) => que.split(' ').map((a) => (a === '#texto' ? e.textContent : `${e.getAttribute(a)}`)).join(' '))
              .join(' '),
          );
        },
        [HTML, contrato],
      );
      assert.deepEqual(
        leido.map((valor, i) => [contrato[i][0], valor]),
        contrato.map(([selector, , esperado]) => [selector, esperado]),
      );

      const inline = await b.page.evaluate((html) => {
        const doc = new DOMParser().parseFromString(html, 'text/html');
        const todos = [...doc.querySelectorAll('*')];
        return {
          estilos: doc.querySelectorAll('style, [style]').length,
          scripts: [...doc.scripts].filter((s) => !s.src || s.textContent.trim()).length,
          manejadores: todos.filter((e) => [...e.attributes].some((a) => a.name.startsWith('on'))).length,
        };
      }, HTML);
      assert.deepEqual(inline, { estilos: 0, scripts: 0, manejadores: 0 });
    }),
  );

  it('runs under the policy: its script is allowed by hash, an inline style is refused', LIMITE, () => {
    let vistos = [];
    const revisar = (problemas) => {
      vistos = problemas;
    };
    return banco
      .en({ revisar }, async (b) => {
        assert.equal(await b.veces('leer_ajustes'), 1, 'the script ran');
        await b.page.evaluate(() => document.body.setAttribute('style', 'background: red'));
        assert.notEqual(await b.page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(255, 0, 0)');
      })
      .then(() => assert.ok(vistos.some((p) => p.startsWith('csp: style-src')), `the bench sees refusals: ${vistos}`));
  });

  it('fills the window: two columns of 340 px and the rest, the footer at the bottom, no page scroll', LIMITE, () =>
    banco.en({ respuestas: CONTENIDO }, async (b) => {
      await b.page.evaluate(() => document.fonts.ready);
      const { ancho, alto } = await b.page.evaluate(() => ({
        ancho: document.documentElement.scrollWidth,
        alto: document.documentElement.scrollHeight,
      }));
      assert.deepEqual({ ancho, alto }, { ancho: VENTANA.width, alto: VENTANA.height });

      const lado = await caja(b, '.lado');
      const novedades = await caja(b, '.novedades');
      const pie = await caja(b, '.pie');
      assert.deepEqual([lado.x, lado.y, lado.ancho], [28, 24, 340]);
      assert.deepEqual([novedades.x, novedades.y, novedades.ancho], [396, 24, 576]);
      assert.equal(pie.y + pie.alto, VENTANA.height);
      assert.equal(novedades.y + novedades.alto, pie.y - 12);
      assert.ok((await caja(b, '.enlaces')).y + 20 <= pie.y, 'the links fit in the left column');
      assert.equal((await caja(b, '.logo')).ancho, 230);
      assert.equal((await caja(b, '#jugar')).ancho, 340);

      const fuentes = await b.page.evaluate(() =>
        [...document.fonts].map((f) => `${f.family} ${f.weight} ${f.status}`).sort(),
      );
      assert.deepEqual(fuentes, ['Cinzel 400 900 loaded', 'Inter 100 900 loaded']);
      const estilo = await b.page.evaluate(() => {
        const s = (sel) => getComputedStyle(document.querySelector(sel));
        return {
          fondo: s('body').backgroundColor,
          esquema: s(':root').colorScheme,
          jugar: [s('#jugar').fontFamily, s('#jugar').textTransform],
          texto: [s('body').fontFamily, s('body').fontSize, s('body').color],
          seleccion: s('body').userSelect,
        };
      });
      assert.deepEqual(estilo, {
        fondo: 'rgb(7, 9, 12)',
        esquema: 'dark',
        jugar: ['Cinzel, "Times New Roman", serif', 'uppercase'],
        texto: ['Inter, system-ui, "Segoe UI", sans-serif', '14px', 'rgb(230, 233, 238)'],
        seleccion: 'none',
      });
      assert.equal(await b.$('#jugar').innerText(), 'JUGAR');
    }),
  );

  it('scrolls a long release list inside the panel and keeps the rest in place', LIMITE, () => {
    const largas = Array.from({ length: 6 }, (_, i) => ({
      version: `2.${i}.0`,
      fecha: '2025-03-05',
      titulo: 'Una versión con un título bastante largo que ocupa más de una línea en el panel de novedades',
      destacados: ['Primera mejora', 'Segunda mejora', 'Tercera', 'Cuarta mejora larga', 'Quinta', 'Sexta'],
    }));
    return banco.en({ respuestas: { novedades: { valor: { versiones: largas } } } }, async (b) => {
      const lista = await b.$('#versiones').evaluate((e) => ({ visible: e.clientHeight, total: e.scrollHeight }));
      assert.ok(lista.total > lista.visible, `the list overflows (${lista.total} > ${lista.visible})`);
      await b.$('#versiones').evaluate((e) => e.scrollTo(0, e.scrollHeight));
      assert.equal(await b.page.evaluate(() => document.documentElement.scrollHeight), VENTANA.height);
      const pie = await caja(b, '.pie');
      assert.equal(pie.y + pie.alto, VENTANA.height);
      assert.equal((await caja(b, '.novedades')).y, 24);
      await capturar(b.page, '6-novedades-largas');
    });
  });

  it('wraps a long footer text without pushing the settings button out of the window', LIMITE, () => {
    const larga = '1.0.3 compilación de prueba con un nombre muy largo '.repeat(4).trim();
    return banco.en({ respuestas: { version: { valor: larga }, actualizar: 'espera' } }, async (b) => {
      const texto = await caja(b, '#app-texto');
      const boton = await caja(b, '#ajustes-boton');
      assert.ok(texto.alto > 20, 'the text wraps');
      assert.ok(boton.x + boton.ancho <= VENTANA.width - 28, 'the button stays in the window');
      assert.ok(texto.x + texto.ancho <= boton.x - 16);
      const pie = await caja(b, '.pie');
      assert.equal(pie.y + pie.alto, VENTANA.height);
    });
  });

  it('shows the states by class and attribute: Play greyed, bars, dialog over the whole window', LIMITE, () =>
    banco.en({ respuestas: { ...CONTENIDO, actualizar: 'espera' } }, async (b) => {
      const jugar = () =>
        b.$('#jugar').evaluate((e) => {
          e.getAnimations().forEach((a) => a.finish());
          return [getComputedStyle(e).filter, getComputedStyle(e).cursor];
        });
      assert.deepEqual(await jugar(), ['grayscale(0.8) brightness(0.7)', 'default']);

      await b.mensaje({ fase: 'bajando', version: '1.1.0', bajado: 1, total: 2 });
      await b.responder('actualizar', { error: 'sin conexión' });
      await b.emitir({ fase: 'bajando', bajado: 524_288_000, total: 943_718_400 });
      await b.page.evaluate(() => document.getAnimations().forEach((a) => a.finish()));
      assert.equal((await caja(b, '#parche-barra')).ancho, 340, 'the game bar spans the column');
      assert.equal((await caja(b, '#parche-relleno')).ancho, 187, '55 % of it');
      assert.equal((await caja(b, '#parche-barra')).alto, 6);
      assert.equal(await b.$('#app').evaluate((e) => getComputedStyle(e).color), 'rgb(232, 100, 91)');

      await b.emitir({ fase: 'listo', bajado: 0, total: 0 });
      assert.deepEqual(await jugar(), ['none', 'pointer']);

      assert.equal(await b.$('#ajustes').evaluate((e) => getComputedStyle(e).display), 'none');
      await b.$('#ajustes-boton').click();
      assert.equal(await b.$('#ajustes').evaluate((e) => getComputedStyle(e).display), 'grid');
      assert.deepEqual(await caja(b, '#ajustes'), { x: 0, y: 0, ancho: VENTANA.width, alto: VENTANA.height });
      const cubierto = await b.page.evaluate(() => {
        const r = document.getElementById('ajustes-boton').getBoundingClientRect();
        return document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2).id;
      });
      assert.equal(cubierto, 'ajustes', 'the backdrop covers the footer');
      const dialogo = await caja(b, '.ajustes-caja');
      assert.equal(dialogo.ancho, 420);
      assert.equal(dialogo.x, (VENTANA.width - 420) / 2);
    }),
  );

  it('looks finished in its main states (screenshots)', LIMITE, () =>
    banco.en({ respuestas: CONTENIDO }, async (b) => {
      if (!HAY_LOGO) console.log('# screenshots without the logo: it has not been generated');
      await capturar(b.page, '1-comprobando');
      await b.emitir({ fase: 'bajando', bajado: 524_288_000, total: 943_718_400 });
      await capturar(b.page, '2-bajando');
      await b.emitir({ fase: 'listo', bajado: 0, total: 0 });
      await capturar(b.page, '3-listo');
      await b.$('#ajustes-boton').click();
      await capturar(b.page, '5-ajustes');
      await b.$('#reparar').click();
      await b.emitir({ fase: 'error', bajado: 0, total: 0, error: 'no queda espacio en el disco' });
      await capturar(b.page, '4-error');
      console.log(`# screenshots in ${CAPTURAS}`);
    }),
  );

  it('looks finished while the launcher updates itself (screenshot)', LIMITE, () =>
    banco.en({ respuestas: { ...CONTENIDO, actualizar: 'espera' } }, async (b) => {
      await b.mensaje({ fase: 'bajando', version: '1.1.0', bajado: 3_500_000, total: 9_000_000 });
      await capturar(b.page, '7-actualizando-launcher');
    }),
  );
});
