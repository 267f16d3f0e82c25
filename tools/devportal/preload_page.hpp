// The game site's preload page, /precarga.html: it checks the game's data stored in this web
// profile's Cache Storage against the site's manifest (/datos/manifiesto.json), downloads the
// chunks that are missing or damaged, and reports through the launcher's bridge. With the
// fragment "#reparar" it deletes the stored data first. Opened in a browser it does the same and
// only shows its progress.
#pragma once

namespace kestrune::devportal {

// A complete page in one raw string literal; its script runs once on load and works in a fixed
// order. It drops the stored data if the fragment asks for it, reads and validates the manifest,
// lets verificar collect the chunks that are missing or damaged, and passes them one at a time to
// bajarTrozo. The counters bajado and total, shared with the catch block, let the error report say
// how far the download got. A chunk is stored only after its size and hash match, so a run that
// stops halfway keeps its finished chunks and the next run skips them.
inline constexpr const char* kPreloadPage = R"html(<!doctype html>
<html lang="es">
<head>
<meta charset="utf-8">
<title>Kestrune · Datos del juego</title>
<style>
  body { margin: 0; padding: 40px; background: #11131d; color: #e9e4d4;
         font: 16px/1.5 system-ui, "Segoe UI", sans-serif; }
  h1 { font: 600 24px Georgia, serif; color: #f0c36a; }
  progress { width: 420px; height: 14px; }
  #detalle { color: #9a9fb8; font-size: 14px; }
</style>
</head>
<body>
<h1>Datos del juego</h1>
<p id="estado">Preparando…</p>
<progress id="barra" max="1" value="0"></progress>
<p id="detalle"></p>
<script>
'use strict';
(async () => {
  const ALMACEN = 'kestrune-datos';
  // Progress reports at most this often; the first and the last of each phase always go.
  const CADA_MS = 100;
  const INTENTOS = 2;
  const puente = window.__KESTRUNE__;
  const estado = document.getElementById('estado');
  const barra = document.getElementById('barra');
  const detalle = document.getElementById('detalle');
  const mb = (bytes) =>
    (bytes / 1048576).toLocaleString('es-AR', {maximumFractionDigits: 1}) + ' MB';

  // Reports leave one after another, in the order they were made, without holding up the work.
  let cola = Promise.resolve();
  let ultimo = 0;
  function informar(fase, bajado, total, error) {
    ultimo = Date.now();
    const avance = {fase, bajado, total};
    if (error !== undefined) avance.error = error;
    if (puente) {
      cola = cola
        .then(() => puente.invoke('precarga_avance', {avance}))
        .catch((motivo) => console.warn('precarga_avance:', motivo));
    }
    return cola;
  }
  function informarCadaTanto(fase, bajado, total) {
    if (Date.now() - ultimo >= CADA_MS) informar(fase, bajado, total);
  }

  async function sha256(buffer) {
    const hash = new Uint8Array(await crypto.subtle.digest('SHA-256', buffer));
    return Array.from(hash, (b) => b.toString(16).padStart(2, '0')).join('');
  }

  const direccion = (trozo) => new URL('/datos/' + trozo.nombre, location.origin).href;

  async function leerManifiesto() {
    let respuesta;
    try {
      respuesta = await fetch('/datos/manifiesto.json', {cache: 'no-store'});
    } catch (motivo) {
      throw new Error('no se pudo leer la lista de datos (' + motivo.message + ')');
    }
    if (!respuesta.ok) throw new Error('la lista de datos respondió ' + respuesta.status);
    const manifiesto = await respuesta.json();
    const valido = (t) => t && /^[\w.-]+$/.test(t.nombre) && Number.isSafeInteger(t.bytes) &&
      /^[0-9a-f]{64}$/.test(t.sha256);
    if (!Array.isArray(manifiesto.trozos) || !manifiesto.trozos.every(valido)) {
      throw new Error('la lista de datos está dañada');
    }
    return manifiesto;
  }

  // The chunks whose stored copy is missing or does not match the manifest; damaged copies and
  // chunks the manifest no longer lists are deleted on the way.
  async function verificar(almacen, trozos) {
    informar('verificando', 0, 0);
    const faltan = [];
    for (const [i, trozo] of trozos.entries()) {
      estado.textContent = 'Comprobando los datos guardados…';
      detalle.textContent = (i + 1) + ' de ' + trozos.length;
      barra.value = (i + 1) / trozos.length;
      const guardado = await almacen.match(direccion(trozo));
      let bueno = false;
      if (guardado) {
        const buffer = await guardado.arrayBuffer();
        bueno = buffer.byteLength === trozo.bytes && (await sha256(buffer)) === trozo.sha256;
        if (!bueno) await almacen.delete(direccion(trozo));
      }
      if (!bueno) faltan.push(trozo);
      informarCadaTanto('verificando', 0, 0);
    }
    const listados = new Set(trozos.map(direccion));
    for (const pedido of await almacen.keys()) {
      if (!listados.has(pedido.url)) await almacen.delete(pedido);
    }
    return faltan;
  }

  // One chunk, checked against its hash before it is stored; `contar` gets each piece's size
  // as it arrives (and a negative size when a failed attempt is taken back).
  async function bajarTrozo(almacen, trozo, contar) {
    let ultimoMotivo = '';
    for (let intento = 1; intento <= INTENTOS; intento++) {
      let recibidos = 0;
      try {
        const respuesta = await fetch(direccion(trozo), {cache: 'no-store'});
        if (!respuesta.ok) throw new Error(trozo.nombre + ' respondió ' + respuesta.status);
        const lector = respuesta.body.getReader();
        const partes = [];
        for (;;) {
          const {done, value} = await lector.read();
          if (done) break;
          partes.push(value);
          recibidos += value.byteLength;
          contar(value.byteLength);
        }
        const datos = new Blob(partes, {type: 'application/octet-stream'});
        const buffer = await datos.arrayBuffer();
        if (buffer.byteLength !== trozo.bytes || (await sha256(buffer)) !== trozo.sha256) {
          throw new Error(trozo.nombre + ' llegó dañado');
        }
        await almacen.put(direccion(trozo), new Response(datos));
        return;
      } catch (motivo) {
        if (motivo && motivo.name === 'QuotaExceededError') throw motivo;
        ultimoMotivo = motivo && motivo.message ? motivo.message : String(motivo);
        contar(-recibidos);
      }
    }
    throw new Error('no se pudo bajar ' + trozo.nombre + ' (' + ultimoMotivo + ')');
  }

  let bajado = 0;
  let total = 0;
  try {
    if (!window.caches || !window.crypto || !crypto.subtle) {
      throw new Error('este navegador no puede guardar los datos del juego');
    }
    if (location.hash === '#reparar') {
      estado.textContent = 'Borrando los datos guardados…';
      await caches.delete(ALMACEN);
    }
    const manifiesto = await leerManifiesto();
    const almacen = await caches.open(ALMACEN);
    const faltan = await verificar(almacen, manifiesto.trozos);

    total = faltan.reduce((suma, trozo) => suma + trozo.bytes, 0);
    if (faltan.length > 0) {
      informar('bajando', 0, total);
      for (const trozo of faltan) {
        await bajarTrozo(almacen, trozo, (bytes) => {
          bajado += bytes;
          estado.textContent = 'Bajando los datos del juego…';
          detalle.textContent = mb(bajado) + ' de ' + mb(total);
          barra.value = total ? bajado / total : 1;
          informarCadaTanto('bajando', bajado, total);
        });
      }
      informar('bajando', bajado, total);
    }
    estado.textContent = 'Los datos del juego están al día.';
    detalle.textContent = 'Versión ' + manifiesto.version + ' · ' + mb(manifiesto.total);
    barra.value = 1;
    document.body.dataset.fin = 'listo';
    await informar('listo', bajado, total);
  } catch (motivo) {
    const texto = motivo && motivo.name === 'QuotaExceededError'
      ? 'no hay lugar para guardar los datos del juego'
      : (motivo && motivo.message) || String(motivo);
    estado.textContent = 'No se pudieron preparar los datos: ' + texto;
    document.body.dataset.fin = 'error';
    await informar('error', bajado, total, texto);
  }
})();
</script>
</body>
</html>
)html";

}  // namespace kestrune::devportal
