// The waiting-room screen: asks the state feed every few seconds, shows the call in progress and
// the next patients, keeps a clock, and plays a short chime when a new patient is called (and,
// when the screen's setting has it on, says the patient's name, once per call). It
// never needs a manual reload: a failed request only shows a discreet notice, and the next one
// tries again until the server answers. Everything shown is built with textContent.
(function () {
  "use strict";

  var PERIODO_MS = 3000;        // between two successful polls
  var REINTENTO_MAX_MS = 10000; // longest wait between retries while the server is away
  var ESPERA_MS = 8000;         // a request that takes longer counts as failed

  var body = document.body;
  // The page names the feed and the spoken call's address ("{turno_id}" left to fill in), the
  // device's token already inside both when the screen is a device's.
  var feed = body.getAttribute("data-url-estado");
  var patronVoz = body.getAttribute("data-url-voz");

  function $(id) { return document.getElementById(id); }

  var DIAS = ["domingo", "lunes", "martes", "miércoles", "jueves", "viernes", "sábado"];
  var MESES = ["enero", "febrero", "marzo", "abril", "mayo", "junio", "julio", "agosto",
               "septiembre", "octubre", "noviembre", "diciembre"];

  function dos(n) { return (n < 10 ? "0" : "") + n; }

  function reloj() {
    var d = new Date();
    $("tv-hora").textContent = dos(d.getHours()) + ":" + dos(d.getMinutes());
    $("tv-fecha").textContent = DIAS[d.getDay()] + " " + d.getDate() + " de " + MESES[d.getMonth()];
    setTimeout(reloj, 1000 - d.getMilliseconds() + 5);
  }

  // HH:MM whether the server sends HH:MM or HH:MM:SS.
  function horaCorta(texto) {
    var m = /^(\d{1,2}):(\d{2})/.exec(texto || "");
    if (!m) return texto || "";
    return (m[1].length === 1 ? "0" : "") + m[1] + ":" + m[2];
  }

  var texto = window.Ostrevia.texto;

  // ---- chime -------------------------------------------------------------------------------
  var audio = null;
  var campanadas = 0;

  function contextoAudio() {
    var Ctx = window.AudioContext || window.webkitAudioContext;
    if (!Ctx) return null;
    if (!audio) audio = new Ctx();
    return audio;
  }

  function nota(ctx, frecuencia, inicio, duracion) {
    var osc = ctx.createOscillator();
    var vol = ctx.createGain();
    osc.type = "sine";
    osc.frequency.value = frecuencia;
    vol.gain.setValueAtTime(0.0001, inicio);
    vol.gain.exponentialRampToValueAtTime(0.35, inicio + 0.02);
    vol.gain.exponentialRampToValueAtTime(0.0001, inicio + duracion);
    osc.connect(vol);
    vol.connect(ctx.destination);
    osc.start(inicio);
    osc.stop(inicio + duracion + 0.05);
  }

  // Two soft notes. Where the browser blocks sound without a user's gesture the context stays
  // suspended and nothing plays; the screen then offers its "Activar sonido" button.
  function campana() {
    try {
      var ctx = contextoAudio();
      if (!ctx) return;
      var listo = ctx.state === "running" ? Promise.resolve() : ctx.resume();
      Promise.resolve(listo).then(function () {
        if (ctx.state !== "running") { pedirGesto(); return; }
        var t = ctx.currentTime + 0.05;
        nota(ctx, 880, t, 0.5);
        nota(ctx, 659.25, t + 0.45, 0.8);
        campanadas += 1;
        body.setAttribute("data-campanadas", String(campanadas));
      }).catch(function () {});
    } catch (e) { /* no sound on this device */ }
  }

  // ---- spoken call --------------------------------------------------------------------------
  // The audio of a call is asked for once (by appointment and update time, as the chime),
  // decoded and played through the page's audio context; when the browser keeps sound blocked
  // it waits for the "Activar sonido" button, which plays it without a new request.
  var voz = { activa: false, volumen: 80 };
  var pendiente = null;   // the decoded audio the browser did not let play yet
  var boton = $("tv-activar-sonido");
  var vozPedidas = 0;
  var vozSonadas = 0;

  function urlVoz(id) {
    return window.Ostrevia.url(patronVoz, { turno_id: id });
  }

  // Shown once, when the browser blocks sound; a touch on it unlocks sound for the page.
  function pedirGesto() {
    if (boton.getAttribute("data-usado") === "1") return;
    boton.hidden = false;
  }

  // The context running, or given up after a moment (a blocked browser may never answer).
  function listo(ctx) {
    if (ctx.state === "running") return Promise.resolve();
    return Promise.race([Promise.resolve(ctx.resume()).catch(function () {}),
                         new Promise(function (r) { setTimeout(r, 800); })]);
  }

  function sonar(audioVoz) {
    var ctx = contextoAudio();
    if (!ctx) return;
    listo(ctx).then(function () {
      if (ctx.state !== "running") {
        pendiente = audioVoz;
        pedirGesto();
        return;
      }
      var fuente = ctx.createBufferSource();
      var vol = ctx.createGain();
      fuente.buffer = audioVoz;
      vol.gain.value = Math.max(0, Math.min(1, Number(voz.volumen) / 100));
      fuente.connect(vol);
      vol.connect(ctx.destination);
      fuente.start();
      vozSonadas += 1;
      body.setAttribute("data-voz-sonadas", String(vozSonadas));
    });
  }

  function decir(turno) {
    var ctx = contextoAudio();
    if (!voz.activa || !ctx) return;
    vozPedidas += 1;
    body.setAttribute("data-voz-pedidas", String(vozPedidas));
    fetch(urlVoz(turno.id), { credentials: "same-origin", cache: "no-store" })
      .then(function (res) {
        if (!res.ok) throw new Error("sin voz");
        return res.arrayBuffer();
      })
      .then(function (datos) {
        return new Promise(function (ok, mal) { ctx.decodeAudioData(datos, ok, mal); });
      })
      .then(function (audioVoz) {
        // After the chime, so that the two do not overlap.
        setTimeout(function () { sonar(audioVoz); }, 1300);
      })
      .catch(function () { /* the screen goes on with the chime only */ });
  }

  boton.addEventListener("click", function () {
    boton.hidden = true;
    boton.setAttribute("data-usado", "1");
    var ctx = contextoAudio();
    if (!ctx) return;
    Promise.resolve(ctx.resume()).catch(function () {}).then(function () {
      if (pendiente) {
        var audioVoz = pendiente;
        pendiente = null;
        sonar(audioVoz);
      }
    });
  });

  // A touch or key press on the device unlocks sound where the browser requires a gesture.
  ["pointerdown", "keydown"].forEach(function (tipo) {
    window.addEventListener(tipo, function () {
      try { var ctx = contextoAudio(); if (ctx && ctx.state !== "running") ctx.resume().catch(function () {}); }
      catch (e) { /* ignore */ }
    });
  });

  // ---- drawing -----------------------------------------------------------------------------
  var ultimoLlamado = null;  // id and update time of the call on screen
  var primeraRespuesta = true;

  function mostrarLlamado(turno) {
    var seccion = $("tv-llamando");
    if (!turno) {
      $("tv-llamado").hidden = true;
      $("tv-llamando-vacio").hidden = false;
      body.setAttribute("data-llamado-id", "");
      ultimoLlamado = null;
      return;
    }
    $("tv-paciente").textContent = texto(turno.paciente_nombre);
    $("tv-medico").textContent = texto(turno.medico_display);
    $("tv-con").hidden = !turno.medico_display;
    $("tv-consultorio").textContent = texto(turno.consultorio);
    $("tv-llamado").hidden = false;
    $("tv-llamando-vacio").hidden = true;
    body.setAttribute("data-llamado-id", texto(turno.id));
    // Calling the same appointment again (a new update time) chimes again.
    var clave = texto(turno.id) + "|" + texto(turno.updated_at);
    if (clave !== ultimoLlamado) {
      if (!primeraRespuesta) {
        campana();
        decir(turno);
        seccion.classList.remove("nuevo");
        void seccion.offsetWidth;  // restart the animation
        seccion.classList.add("nuevo");
      }
      ultimoLlamado = clave;
    }
  }

  function mostrarProximos(lista) {
    var ol = $("tv-proximos");
    ol.textContent = "";
    (lista || []).forEach(function (t) {
      var li = document.createElement("li");
      var hora = document.createElement("span");
      hora.className = "hora";
      hora.textContent = horaCorta(t.hora);
      var nombre = document.createElement("span");
      nombre.className = "nombre";
      nombre.textContent = texto(t.paciente_nombre);
      li.appendChild(hora);
      li.appendChild(nombre);
      if (t.medico_display) {
        var medico = document.createElement("span");
        medico.className = "medico";
        medico.textContent = texto(t.medico_display) + (t.consultorio ? " · " + texto(t.consultorio) : "");
        li.appendChild(medico);
      }
      ol.appendChild(li);
    });
    $("tv-proximos-vacio").hidden = ol.children.length > 0;
  }

  function mostrar(estado) {
    if (estado.rpi_nombre) {
      $("tv-titulo").textContent = estado.rpi_nombre;
      document.title = estado.rpi_nombre;
    }
    // The feed carries the spoken call's setting only while it is on.
    voz.activa = !!(estado.voz && estado.voz.activa === true);
    if (voz.activa) voz.volumen = estado.voz.volumen;
    mostrarLlamado(estado.llamando || null);
    mostrarProximos(estado.proximos);
    primeraRespuesta = false;
  }

  // ---- polling -----------------------------------------------------------------------------
  var fallos = 0;
  var SIN_CONEXION = "Sin conexión con el servidor. Reintentando…";
  var NO_AUTORIZADO = "Este dispositivo no está autorizado. Reintentando…";

  // A failure the screen explains itself; any other error (network, time-out) is "no connection".
  function Aviso(texto) { this.aviso = texto; }

  function avisar(mensaje) {
    var aviso = $("tv-aviso");
    if (mensaje) aviso.textContent = mensaje;
    aviso.hidden = !mensaje;
    body.setAttribute("data-conectado", mensaje ? "0" : "1");
  }

  function pedir() {
    var control = typeof AbortController === "function" ? new AbortController() : null;
    var corte = setTimeout(function () { if (control) control.abort(); }, ESPERA_MS);
    fetch(feed, { credentials: "same-origin", cache: "no-store", headers: { "Accept": "application/json" },
                  signal: control ? control.signal : undefined })
      .then(function (res) {
        var tipo = res.headers.get("Content-Type") || "";
        if (res.status === 403) throw new Aviso(NO_AUTORIZADO);
        if (!res.ok || tipo.indexOf("application/json") === -1) throw new Aviso(SIN_CONEXION);
        return res.json();
      })
      .then(function (estado) {
        if (!estado || typeof estado !== "object" || !("proximos" in estado)) throw new Aviso(SIN_CONEXION);
        mostrar(estado);
        fallos = 0;
        avisar("");
      })
      .catch(function (e) {
        fallos += 1;
        avisar(e instanceof Aviso ? e.aviso : SIN_CONEXION);
      })
      .then(function () {
        clearTimeout(corte);
        var espera = fallos === 0 ? PERIODO_MS : Math.min(PERIODO_MS * fallos, REINTENTO_MAX_MS);
        setTimeout(pedir, espera);
      });
  }

  reloj();
  pedir();
})();
