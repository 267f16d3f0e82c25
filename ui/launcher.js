'use strict';

// Kestrune launcher page: worlds, release notes, the game's data, Play, settings and the
// launcher's own update. Everything goes through the host bridge.

const puente = window.__KESTRUNE__;

const CADA_ESTADO = 60 * 1000;
const VIGILANCIA_MS = 45 * 1000;
const MB = 1024 * 1024;
const MAX_NOVEDADES = 6;
const ESPERA_JUGAR = 1500;
// A download's progress within the same ten points is said at most this often.
const AVISO_CADA = 10 * 1000;
// A text said again is taken away this long first, so that it is seen and heard anew.
const REPETIR_MS = 250;

// The formatters are made on first use: building them loads locale data, which would otherwise
// delay the page's first calls to the host.
const alUsar = (crear) => {
  let hecho = null;
  return { format: (valor) => (hecho ??= crear()).format(valor) };
};
const numero = alUsar(() => new Intl.NumberFormat('es-AR'));
const dia = alUsar(
  () => new Intl.DateTimeFormat('es-AR', { day: 'numeric', month: 'long', timeZone: 'UTC' }),
);
const momento = alUsar(
  () =>
    new Intl.DateTimeFormat('es-AR', {
      weekday: 'long',
      day: 'numeric',
      month: 'long',
      hour: '2-digit',
      minute: '2-digit',
      hourCycle: 'h23',
      timeZone: 'America/Argentina/Buenos_Aires',
    }),
);

// The package manager that updates this launcher, when the system's installed it (the host says
// so before the page runs); `actualizar` then answers at once, and the footer names it.
const gestorDePaquetes =
  typeof window.__KESTRUNE_GESTOR_DE_PAQUETES__ === 'string' ? window.__KESTRUNE_GESTOR_DE_PAQUETES__ : '';

const TEXTO_COMPROBANDO = 'Comprobando los archivos del juego…';
const TEXTO_BORRANDO = 'Borrando los datos del juego…';
const TEXTO_AL_ENTRAR = ': Jugar lo baja al entrar.';

let actualizando = false;
let parcheando = false;
let abriendo = false;
let vigilancia = null;
let ajustes = { pantalla_completa: false, minimizar_al_jugar: true };

const $ = (id) => document.getElementById(id);

const botonJugar = $('jugar');
const botonSinEsperar = $('sin-esperar');
const parche = $('parche');
const parcheTexto = $('parche-texto');
const parcheAviso = $('parche-aviso');
const parcheBarra = $('parche-barra');
const parcheRelleno = $('parche-relleno');
const listaVersiones = $('versiones');
const sinNovedades = $('sin-novedades');
const app = $('app');
const appTexto = $('app-texto');
const avisoApp = avisador($('app-aviso'), 0);
const appBarra = $('app-barra');
const appRelleno = $('app-relleno');
const dialogo = $('ajustes');
const botonAjustes = $('ajustes-boton');
const casillaPantallaCompleta = $('pantalla-completa');
const casillaMinimizar = $('minimizar');

// A command call as a promise; a bridge that throws becomes a rejection.
function invocar(comando, args) {
  return new Promise((resolver) => resolver(puente.invoke(comando, args)));
}

// For the commands whose answer and failure do not matter.
function sinRespuesta(comando, args) {
  invocar(comando, args).catch(() => {});
}

const comoTexto = (valor) => (valor === undefined || valor === null ? '' : String(valor));

// Percentage of a download; `total` 0 (or unknown) gives 0, never more than 100.
function porcentaje(parte, total, redondeo) {
  const todo = Number(total);
  if (!todo) return 0;
  const valor = redondeo((Number(parte) * 100) / todo);
  return Number.isFinite(valor) ? Math.max(0, Math.min(100, valor)) : 0;
}

const megas = (bytes) => numero.format(Math.round((Number(bytes) || 0) / MB));

// What assistive technology is told of a line that may change many times a second. The line
// itself is hidden from it; a text of its own in the same live region says a new step (`paso`)
// at once, and a new text within the same step at most every `cada` ms (then the latest one).
function avisador(nodo, cada) {
  let paso = null;
  let texto = nodo.textContent;
  let dicho = texto;
  let cuando = -Infinity;
  let pendiente = null;
  const decir = () => {
    clearTimeout(pendiente);
    pendiente = null;
    if (nodo.textContent !== texto) nodo.textContent = texto;
    dicho = texto;
    cuando = Date.now();
  };
  return {
    avisar(nuevo, nuevoPaso = nuevo) {
      texto = nuevo;
      if (nuevoPaso !== paso) {
        paso = nuevoPaso;
        decir();
      } else if (nuevo !== dicho && cada && !pendiente) {
        pendiente = setTimeout(decir, Math.max(0, cuando + cada - Date.now()));
      }
    },
    // A live region says nothing when its text stays the same: it is emptied first.
    repetir() {
      clearTimeout(pendiente);
      nodo.textContent = '';
      pendiente = setTimeout(decir, REPETIR_MS);
    },
  };
}

const avisoParche = avisador(parcheAviso, AVISO_CADA);

// Play rule, after every change of `actualizando`, `parcheando` or `abriendo`.
function habilitarJugar() {
  const conFoco = [botonJugar, botonSinEsperar].find((boton) => boton === document.activeElement);
  botonJugar.disabled = actualizando || parcheando || abriendo;
  botonSinEsperar.hidden = !(parcheando && !actualizando);
  // A button that goes while it has the keyboard would drop it to the page: it waits on the
  // game-data line, and comes back to Play once Play can be pressed.
  if (conFoco && (conFoco.disabled || conFoco.hidden)) parche.focus({ preventScroll: true });
  if (!botonJugar.disabled && document.activeElement === parche) botonJugar.focus();
}

async function abrirJuego() {
  abriendo = true;
  habilitarJugar();
  try {
    await invocar('jugar');
  } catch (error) {
    const texto = 'No se pudo abrir el juego: ' + comoTexto(error);
    if (parche.classList.contains('error') && parcheTexto.textContent === texto) {
      repetirParche();
    } else {
      estadoParche('error', texto);
    }
  }
  setTimeout(() => {
    abriendo = false;
    habilitarJugar();
  }, ESPERA_JUGAR);
}

// A progress bar at `hecho` %, or hidden when it is null; its value is told to assistive
// technology too.
function mostrarBarra(barra, relleno, hecho) {
  barra.hidden = hecho === null;
  relleno.style.width = (hecho ?? 0) + '%';
  barra.setAttribute('aria-valuenow', String(hecho ?? 0));
}

// Game-data line: state class ('error', 'listo' or none), text, and the bar when a
// percentage is given.
// The line as last written. A report that would write it again changes nothing: the preload
// page may report far more often than the percentage or the megabytes change, and each write
// would cost the page a new layout and paint.
let lineaEscrita = null;

function estadoParche(estado, texto, conPorcentaje, paso = texto) {
  const hayBarra = typeof conPorcentaje === 'number';
  const linea = JSON.stringify([estado, texto, hayBarra ? conPorcentaje : null]);
  if (linea === lineaEscrita) return;
  avisoParche.avisar(texto, paso);
  lineaEscrita = linea;
  parche.className = estado ? 'parche ' + estado : 'parche';
  parcheTexto.textContent = texto;
  parcheTexto.title = '';
  mostrarBarra(parcheBarra, parcheRelleno, hayBarra ? conPorcentaje : null);
}

// The same text once more (a second failure like the first): taken away for a moment and
// written anew, so that the player sees and hears that it happened again.
function repetirParche() {
  parche.classList.add('repite');
  avisoParche.repetir();
  setTimeout(() => parche.classList.remove('repite'), REPETIR_MS);
}

function terminarParche(estado, texto) {
  clearTimeout(vigilancia);
  vigilancia = null;
  parcheando = false;
  estadoParche(estado, texto);
  habilitarJugar();
}

// A failed check: `causa`, the host's `detalle` in brackets when there is one, and the advice.
// A long detail is what gets cut (on one line, with an ellipsis), never the advice; the whole
// text shows on hover.
function errorParche(causa, detalle) {
  const completo = causa + (detalle ? ' (' + detalle + ')' : '') + TEXTO_AL_ENTRAR;
  terminarParche('error', completo);
  if (detalle) {
    // The brackets (and the colon after them) go with the detail, on its line, whatever is cut
    // of it.
    const entre = elemento('span', 'parche-entre');
    entre.append('(', elemento('span', 'parche-detalle', detalle), '):');
    parcheTexto.replaceChildren(causa + ' ', entre, TEXTO_AL_ENTRAR.slice(1));
  }
  parcheTexto.title = completo;
  lineaEscrita = null;
}

// Watchdog: the check may stay silent at most VIGILANCIA_MS.
function vigilar() {
  clearTimeout(vigilancia);
  vigilancia = setTimeout(() => {
    vigilancia = null;
    sinRespuesta('cancelar_precarga');
    errorParche('No se pudo comprobar el juego');
  }, VIGILANCIA_MS);
}

// The page follows only the preload it started last. A repair replaces a running preload: the
// host answers `precarga` once the old window is gone and the new one exists, and relays no
// report of a window it destroyed, so reports that come before that answer are the old one's.
// At start-up every report is followed: the check with `reparar` false takes over a preload
// that is already running.
let turnoPrecarga = 0;
let siguiendo = true;

function parchear(reparar) {
  const turno = ++turnoPrecarga;
  siguiendo = !reparar;
  parcheando = true;
  habilitarJugar();
  estadoParche('', reparar ? TEXTO_BORRANDO : TEXTO_COMPROBANDO);
  vigilar();
  invocar('precarga', { reparar }).then(
    () => {
      if (turno === turnoPrecarga) siguiendo = true;
    },
    (error) => {
      if (turno === turnoPrecarga) errorParche('No se pudo comprobar el juego', comoTexto(error));
    },
  );
}

function alAvancePrecarga(evento) {
  const avance = evento ? evento.payload : undefined;
  if (!parcheando || !siguiendo || avance === undefined || avance === null) return;
  vigilar();
  switch (avance.fase) {
    case 'verificando':
      estadoParche('', TEXTO_COMPROBANDO);
      break;
    case 'bajando': {
      const hecho = porcentaje(avance.bajado, avance.total, Math.floor);
      estadoParche(
        '',
        'Actualizando el juego: ' + hecho + ' % · ' + megas(avance.bajado) + ' de ' + megas(avance.total) + ' MB',
        hecho,
        'bajando ' + Math.floor(hecho / 10),
      );
      break;
    }
    case 'listo':
      terminarParche('listo', 'El juego está al día.');
      break;
    default: {
      errorParche('No se pudo actualizar el juego', comoTexto(avance.error));
    }
  }
}

function jugarSinEsperar() {
  sinRespuesta('cancelar_precarga');
  terminarParche('listo', 'La descarga sigue dentro del juego.');
  abrirJuego();
}

// Worlds: one row per `data-mundo`, refreshed every CADA_ESTADO.
async function mostrarEstado() {
  let estado = null;
  try {
    estado = await invocar('estado');
  } catch {
    estado = null;
  }
  const mundos = estado && typeof estado.mundos === 'object' && estado.mundos !== null ? estado.mundos : {};
  for (const fila of document.querySelectorAll('.mundo')) {
    const mundo = Object.hasOwn(mundos, fila.dataset.mundo) ? mundos[fila.dataset.mundo] : null;
    const presente = typeof mundo === 'object' && mundo !== null;
    const abierto = presente && mundo.online === true;
    fila.classList.toggle('arriba', abierto);
    fila.classList.toggle('abajo', presente && !abierto);
    let texto = 'sin datos';
    if (abierto) {
      const jugadores = Number.isFinite(mundo.players) ? mundo.players : 0;
      texto = numero.format(jugadores) + ' ' + (jugadores === 1 ? 'conectado' : 'conectados');
    } else if (presente) {
      texto = 'cerrado';
    }
    // Written only when it changes: a minute's refresh that changes nothing draws nothing.
    const cuantos = fila.querySelector('.cuantos');
    if (cuantos.textContent !== texto) {
      cuantos.textContent = texto;
      cuantos.title = texto;  // whole, when an absurd count is cut
    }
  }
}

function elemento(etiqueta, clase, texto) {
  const nodo = document.createElement(etiqueta);
  if (clase) nodo.className = clase;
  if (texto !== undefined) nodo.textContent = texto;
  return nodo;
}

// A date text formatted, or '' when it is not a date.
function fechaLegible(formato, texto) {
  const cuando = new Date(texto);
  return Number.isNaN(cuando.getTime()) ? '' : formato.format(cuando);
}

function itemVersion(datos) {
  const version = typeof datos === 'object' && datos !== null ? datos : {};
  const item = elemento('li', 'version');
  const cabeza = elemento('div', 'cabeza');
  cabeza.append(elemento('span', 'numero', 'Versión ' + comoTexto(version.version)));
  const programada = version.programada ? fechaLegible(momento, version.programada) : '';
  const fecha = version.fecha ? fechaLegible(dia, version.fecha + 'T12:00:00Z') : '';
  if (programada) {
    cabeza.append(elemento('span', 'programada', 'Programada: ' + programada));
  } else if (fecha) {
    cabeza.append(elemento('span', '', fecha));
  }
  item.append(cabeza, elemento('h3', '', comoTexto(version.titulo)));
  if (Array.isArray(version.destacados) && version.destacados.length > 0) {
    const chips = elemento('ul', 'chips');
    for (const destacado of version.destacados) chips.append(elemento('li', '', comoTexto(destacado)));
    item.append(chips);
  }
  return item;
}

async function mostrarNovedades() {
  let versiones = [];
  try {
    const respuesta = await invocar('novedades');
    if (respuesta && Array.isArray(respuesta.versiones)) versiones = respuesta.versiones;
  } catch {
    versiones = [];
  }
  listaVersiones.replaceChildren(...versiones.slice(0, MAX_NOVEDADES).map(itemVersion));
  sinNovedades.hidden = versiones.length > 0;
}

// Settings dialog.
async function leerAjustes() {
  try {
    const leidos = await invocar('leer_ajustes');
    if (typeof leidos === 'object' && leidos !== null) ajustes = { ...ajustes, ...leidos };
  } catch {
    // The defaults stay.
  }
  casillaPantallaCompleta.checked = Boolean(ajustes.pantalla_completa);
  casillaMinimizar.checked = Boolean(ajustes.minimizar_al_jugar);
}

function guardarAjuste(campo, casilla) {
  ajustes[campo] = casilla.checked;
  sinRespuesta('guardar_ajustes', { ajustes });
}

// While the dialog is open the page behind it is out of reach, for assistive technology too.
function fondoInerte(inerte) {
  for (const fondo of document.body.children) {
    if (fondo !== dialogo && fondo.tagName !== 'SCRIPT') fondo.inert = inerte;
  }
}

function abrirAjustes() {
  fondoInerte(true);
  dialogo.hidden = false;
  botonAjustes.setAttribute('aria-expanded', 'true');
  casillaPantallaCompleta.focus();
}

// While the dialog is open, Tab and Shift+Tab go round its own controls.
function mantenerFoco(evento) {
  const controles = [...dialogo.querySelectorAll('input, button, a[href]')].filter((c) => !c.disabled);
  if (controles.length === 0) return;
  const primero = controles[0];
  const ultimo = controles[controles.length - 1];
  const actual = document.activeElement;
  if (!dialogo.contains(actual)) {
    evento.preventDefault();
    (evento.shiftKey ? ultimo : primero).focus();
  } else if (evento.shiftKey && actual === primero) {
    evento.preventDefault();
    ultimo.focus();
  } else if (!evento.shiftKey && actual === ultimo) {
    evento.preventDefault();
    primero.focus();
  }
}

function cerrarAjustes() {
  dialogo.hidden = true;
  fondoInerte(false);
  botonAjustes.setAttribute('aria-expanded', 'false');
  botonAjustes.focus();
}

// Footer: the launcher's own update.
// `aviso` is what assistive technology is told, only when it changes: the state without the
// percentage, which the bar carries.
function estadoApp(estado, texto, conPorcentaje, aviso = texto) {
  app.className = estado ? 'app ' + estado : 'app';
  appTexto.textContent = texto;
  avisoApp.avisar(aviso);
  mostrarBarra(appBarra, appRelleno, typeof conPorcentaje === 'number' ? conPorcentaje : null);
}

function vacio(valor) {
  if (valor === undefined || valor === null || valor === '' || valor === false) return true;
  if (Array.isArray(valor)) return valor.length === 0;
  return typeof valor === 'object' && Object.keys(valor).length === 0;
}

// Resolves true when a new launcher is being installed.
async function actualizarApp() {
  let version = '';
  try {
    version = comoTexto(await invocar('version'));
  } catch {
    version = '';
  }
  const nombre = version ? 'Kestrune ' + version : 'Kestrune';
  const alDia = gestorDePaquetes ? nombre + ' · se actualiza con ' + gestorDePaquetes : nombre + ' · al día';
  estadoApp('', gestorDePaquetes ? alDia : nombre + ' · buscando actualizaciones…');

  const canal = new puente.Channel();
  // A message handled after the command has answered belongs to a search that is over: it
  // would leave Play off for good.
  let respondido = false;
  canal.onmessage = (mensaje) => {
    if (respondido) return;
    actualizando = true;
    habilitarJugar();
    const avance = typeof mensaje === 'object' && mensaje !== null ? mensaje : {};
    if (avance.fase === 'bajando') {
      const hecho = porcentaje(avance.bajado, avance.total, Math.round);
      const bajando = 'Actualizando el launcher a la ' + comoTexto(avance.version) + '…';
      estadoApp('', bajando + ' ' + hecho + ' %', hecho, bajando);
    } else if (avance.fase === 'instalando') {
      estadoApp(
        '',
        'Instalando la ' + comoTexto(avance.version) + ': el launcher vuelve a abrir solo en unos segundos.',
        100,
      );
    }
  };

  try {
    const resultado = await invocar('actualizar', { progreso: canal }).finally(() => {
      respondido = true;
    });
    if (!vacio(resultado)) return true;
    estadoApp('', alDia);
    return false;
  } catch {
    actualizando = false;
    habilitarJugar();
    estadoApp('error', nombre + ' · no se pudo buscar actualizaciones');
    return false;
  }
}

// Links marked `data-afuera` open in the system browser.
// Any click on a marked link, with the middle button or a modifier too, goes to the system
// browser; the web view never opens a page of its own. (Right clicks are left alone.)
function alClic(evento) {
  if (evento.type === 'auxclick' && evento.button !== 1) return;
  const enlace = evento.target instanceof Element ? evento.target.closest('a[data-afuera]') : null;
  if (!enlace) return;
  evento.preventDefault();
  sinRespuesta('abrir_afuera', { url: enlace.href });
}

// Start-up.
document.addEventListener('click', alClic);
document.addEventListener('auxclick', alClic);
botonJugar.addEventListener('click', () => {
  if (!botonJugar.disabled) abrirJuego();
});
botonSinEsperar.addEventListener('click', jugarSinEsperar);
botonAjustes.addEventListener('click', abrirAjustes);
$('ajustes-cerrar').addEventListener('click', cerrarAjustes);
// Only a press and a release both on the backdrop close the dialog: a press inside the box
// released over the backdrop also clicks the backdrop.
let pulsadoEnElFondo = false;
dialogo.addEventListener('pointerdown', (evento) => {
  pulsadoEnElFondo = evento.target === dialogo;
});
dialogo.addEventListener('click', (evento) => {
  if (evento.target === dialogo && pulsadoEnElFondo) cerrarAjustes();
  pulsadoEnElFondo = false;
});
document.addEventListener('keydown', (evento) => {
  if (evento.key === 'Escape' && !dialogo.hidden) cerrarAjustes();
  if (evento.key === 'Tab' && !dialogo.hidden) mantenerFoco(evento);
});
casillaPantallaCompleta.addEventListener('change', () => guardarAjuste('pantalla_completa', casillaPantallaCompleta));
casillaMinimizar.addEventListener('change', () => guardarAjuste('minimizar_al_jugar', casillaMinimizar));
$('reparar').addEventListener('click', () => {
  cerrarAjustes();
  if (!actualizando) parchear(true);
});
new Promise((resolver) => resolver(puente.listen('precarga', alAvancePrecarga))).catch(() => {});

leerAjustes();
mostrarEstado();
setInterval(mostrarEstado, CADA_ESTADO);
mostrarNovedades();

parcheando = true;
habilitarJugar();
vigilar();

actualizarApp().then((instalando) => {
  if (!instalando) parchear(false);
});
