// The desk's agenda views (Semana: one doctor, Monday to Saturday; Día: one day, a column per
// doctor) over the 15-minute slot grid, with booking from a free slot, moving by dragging
// (mouse, touch and keyboard), the reminder links and tomorrow's reminders. Everything shown is
// built with textContent and setAttribute from the agenda's JSON (data-url-agenda), asked again
// every 15 seconds so that changes made at another desk appear.
(function () {
  "use strict";

  var O = window.Ostrevia;
  var datos = O && O.recordatorios && O.pageData("agenda-datos");
  var caja = document.getElementById("agenda");
  if (!O || !datos || !caja) return;

  // The agenda's addresses, from the page (data-url-* of #turnero).
  var direcciones = document.getElementById("turnero");
  function direccion(nombre, valores) { return O.url(direcciones.getAttribute("data-url-" + nombre), valores); }
  var grilla = document.getElementById("agenda-grilla");
  var titulo = document.getElementById("agenda-titulo");
  var estadoTexto = document.getElementById("agenda-estado");
  var selectMedico = document.getElementById("agenda-medico");
  var tabla = document.getElementById("tabla-turnos");
  var hoy = datos.fecha_hoy;
  var clave = "ostrevia.agenda." + (datos.usuario || "");

  var PRIMER_MINUTO = 8 * 60;
  var ULTIMO_MINUTO = 20 * 60;
  var PASO = 15;
  var DIAS = ["Lunes", "Martes", "Miércoles", "Jueves", "Viernes", "Sábado", "Domingo"];

  // ---- small helpers -------------------------------------------------------------------------

  function recordar(nombre, valor) {
    try { window.localStorage.setItem(clave + "." + nombre, valor); } catch (e) { /* private mode */ }
  }
  function recuperar(nombre) {
    try { return window.localStorage.getItem(clave + "." + nombre); } catch (e) { return null; }
  }

  var sumarDias = O.sumarDias;
  var corta = O.fechaCorta;
  function lunesDe(texto) {
    return sumarDias(texto, -((O.fechaDe(texto).getDay() + 6) % 7));
  }
  function nombreDia(texto) { return DIAS[(O.fechaDe(texto).getDay() + 6) % 7]; }
  function minutos(hora) {
    var m = /^(\d{1,2}):(\d{2})/.exec(hora || "");
    return m ? Number(m[1]) * 60 + Number(m[2]) : null;
  }
  function horaDe(min) {
    return String(Math.floor(min / 60)).padStart(2, "0") + ":" + String(min % 60).padStart(2, "0");
  }
  // The grid slot that holds an hour (09:10 is drawn in 09:00); hours off the day go to its edges.
  function slotDe(hora) {
    var m = minutos(hora);
    if (m === null) return horaDe(PRIMER_MINUTO);
    m = Math.max(PRIMER_MINUTO, Math.min(ULTIMO_MINUTO, m));
    return horaDe(m - ((m - PRIMER_MINUTO) % PASO));
  }
  function slots() {
    var out = [];
    for (var m = PRIMER_MINUTO; m <= ULTIMO_MINUTO; m += PASO) out.push(horaDe(m));
    return out;
  }
  function avisar(texto) { estadoTexto.textContent = texto; }

  // ---- reminder links (agenda blocks and tomorrow's panel; recordatorios.js) -----------------

  var enlacesRecordatorio = O.recordatorios.botones;
  var marcaRecordado = O.recordatorios.marcaRecordado;

  // ---- tomorrow's reminders -------------------------------------------------------------------

  var panelLista = document.getElementById("recordatorios-lista");
  var panelVacio = document.getElementById("recordatorios-vacio");

  function cargarPanel() {
    if (!panelLista) return Promise.resolve();
    var manana = sumarDias(hoy, 1);
    return O.fetchJSON(direccion("agenda") + "?" + O.query({ desde: manana, hasta: manana })).then(function (r) {
      if (!r.ok || !r.data || !Array.isArray(r.data.turnos)) return;
      panelLista.textContent = "";
      var pendientes = r.data.turnos.filter(function (t) { return t.estado === "pendiente"; });
      pendientes.forEach(function (t) {
        var li = O.el("li", { "class": "recordatorio", "data-id": String(t.id) });
        li.appendChild(O.el("span", { "class": "hora" }, t.hora));
        li.appendChild(O.el("span", { "class": "paciente" }, t.paciente_nombre));
        li.appendChild(O.el("span", { "class": "muted medico" }, t.medico_display));
        li.appendChild(enlacesRecordatorio(t));
        li.appendChild(marcaRecordado(t));
        panelLista.appendChild(li);
      });
      panelVacio.hidden = pendientes.length > 0;
    });
  }

  // ---- views and period -----------------------------------------------------------------------

  var vista = recuperar("vista") || "lista";
  var ancla = hoy;
  var ultima = null;          // the last answer drawn
  var pedido = 0;
  var ocupado = false;        // a drag or a move in progress: polling waits

  function medicoSemana() {
    if (datos.medico_actual) return datos.medico_actual;
    return selectMedico ? selectMedico.value : "";
  }

  function periodo() {
    if (vista === "semana") {
      var lunes = lunesDe(ancla);
      return { desde: lunes, hasta: sumarDias(lunes, 5) };
    }
    return { desde: ancla, hasta: ancla };
  }

  function elegirVista(nueva) {
    vista = nueva;
    recordar("vista", nueva);
    Array.prototype.forEach.call(document.querySelectorAll("#vistas .vista"), function (b) {
      b.setAttribute("aria-pressed", String(b.getAttribute("data-vista") === nueva));
    });
    var enLista = nueva === "lista";
    caja.hidden = enLista;
    var rotuloMedico = document.getElementById("agenda-medico-rotulo");
    if (rotuloMedico) rotuloMedico.hidden = nueva !== "semana";  // Día shows every doctor
    if (tabla) tabla.hidden = !enLista;
    if (!enLista) cargar();
  }

  function cargar() {
    if (vista === "lista") return Promise.resolve();
    var p = periodo();
    var params = { desde: p.desde, hasta: p.hasta };
    if (vista === "semana" && medicoSemana()) params.medico = medicoSemana();
    var este = ++pedido;
    return O.fetchJSON(direccion("agenda") + "?" + O.query(params)).then(function (r) {
      if (este !== pedido || ocupado) return;
      if (!r.ok || !r.data || !Array.isArray(r.data.turnos)) {
        avisar(r.message || "No se pudo cargar la agenda.");
        return;
      }
      ultima = r.data;
      dibujar();
    });
  }

  // ---- drawing --------------------------------------------------------------------------------

  // The columns of the view: {clave, fecha, medico, rotulo}.
  function columnas() {
    if (vista === "semana") {
      var lunes = lunesDe(ancla);
      var out = [];
      for (var i = 0; i < 6; i++) {
        var f = sumarDias(lunes, i);
        out.push({ fecha: f, medico: medicoSemana(), rotulo: nombreDia(f) + " " + corta(f).slice(0, 5) });
      }
      return out;
    }
    return (ultima.medicos || []).map(function (m) {
      return { fecha: ancla, medico: m.username, rotulo: m.display_name || m.username };
    });
  }

  function tituloPeriodo() {
    if (vista === "semana") {
      var lunes = lunesDe(ancla);
      var nombre = "";
      (ultima.medicos || []).forEach(function (m) { if (m.username === medicoSemana()) nombre = m.display_name; });
      return "Semana del " + corta(lunes) + " al " + corta(sumarDias(lunes, 5)) + (nombre ? " · " + nombre : "");
    }
    return nombreDia(ancla) + " " + corta(ancla);
  }

  function celdaId(fecha, medico, hora) { return fecha + "|" + medico + "|" + hora; }

  function dibujar() {
    if (!ultima) return;
    // A block that has the focus keeps it across the redraw.
    var activo = document.activeElement;
    var foco = activo && grilla.contains(activo) && activo.classList.contains("bloque") ? activo.getAttribute("data-id") : null;
    titulo.textContent = tituloPeriodo();
    var cols = columnas();
    grilla.textContent = "";
    grilla.style.gridTemplateColumns = "4.5rem repeat(" + Math.max(cols.length, 1) + ", minmax(9rem, 1fr))";
    if (cols.length === 0) {
      grilla.appendChild(O.el("p", { "class": "muted" }, "No hay médicos para mostrar."));
      return;
    }
    var cabecera = O.el("div", { role: "row", "class": "fila cabecera" });
    cabecera.appendChild(O.el("div", { role: "columnheader", "class": "hora-rotulo" }, "Hora"));
    cols.forEach(function (c) {
      cabecera.appendChild(O.el("div", { role: "columnheader", "class": "col-rotulo" + (c.fecha === hoy ? " hoy" : "") }, c.rotulo));
    });
    grilla.appendChild(cabecera);

    var celdas = {};
    slots().forEach(function (h) {
      var fila = O.el("div", { role: "row", "class": "fila" });
      fila.appendChild(O.el("div", { role: "rowheader", "class": "hora-rotulo" }, h));
      cols.forEach(function (c) {
        var celda = O.el("div", {
          role: "gridcell", "class": "celda" + (c.fecha < hoy ? " pasada" : ""),
          "data-fecha": c.fecha, "data-medico": c.medico, "data-hora": h,
          "aria-label": c.rotulo + " " + h
        });
        celdas[celdaId(c.fecha, c.medico, h)] = celda;
        fila.appendChild(celda);
      });
      grilla.appendChild(fila);
    });

    ultima.turnos.forEach(function (t) {
      var medico = vista === "semana" ? medicoSemana() : t.medico;
      var celda = celdas[celdaId(t.fecha, medico, slotDe(t.hora))];
      if (celda) celda.appendChild(bloque(t));
    });
    Object.keys(celdas).forEach(function (k) {
      var celda = celdas[k];
      var ocupada = Array.prototype.some.call(celda.querySelectorAll(".bloque"), function (b) {
        return b.getAttribute("data-estado") !== "cancelado" && b.getAttribute("data-hora") === celda.getAttribute("data-hora");
      });
      celda.classList.toggle("libre", !ocupada && !celda.classList.contains("pasada"));
      if (celda.classList.contains("libre")) {
        celda.setAttribute("title", "Reservar " + celda.getAttribute("data-hora"));
      }
    });
    if (foco !== null) {
      var b = grilla.querySelector('.bloque[data-id="' + CSS.escape(foco) + '"]');
      if (b) b.focus();
    }
  }

  function movible(t) { return t.estado === "pendiente" || t.estado === "confirmado"; }

  function bloque(t) {
    var b = O.el("div", {
      "class": "bloque bloque-tipo-" + (t.tipo_consulta || "verde") + " bloque-" + (t.estado || "pendiente"),
      "data-id": String(t.id), "data-estado": t.estado, "data-hora": t.hora, tabindex: "0", role: "button",
      "aria-label": t.hora + " " + t.paciente_nombre + ", " + t.estado + (movible(t) ? ". Espacio para mover." : "")
    });
    if (movible(t)) b.classList.add("movible");
    var linea = O.el("div", { "class": "bloque-linea" });
    linea.appendChild(O.el("span", { "class": "bloque-hora" }, t.hora));
    linea.appendChild(O.el("span", { "class": "estado estado-" + t.estado }, t.estado));
    b.appendChild(linea);
    b.appendChild(O.el("div", { "class": "bloque-paciente" }, t.paciente_nombre));
    if (t.motivo) b.appendChild(O.el("div", { "class": "bloque-motivo muted" }, t.motivo));
    if (t.recordatorio) b.appendChild(enlacesRecordatorio(t));
    b.appendChild(marcaRecordado(t));
    b._turno = t;
    return b;
  }

  // ---- booking and editing --------------------------------------------------------------------

  grilla.addEventListener("click", function (e) {
    if (arrastre && arrastre.movido) return;
    if (e.target.closest("a, button")) return;
    var b = e.target.closest(".bloque");
    if (b) {
      if (O.turnero) O.turnero.editar(b._turno);
      return;
    }
    var celda = e.target.closest(".celda.libre");
    if (celda && O.turnero) {
      O.turnero.reservar(celda.getAttribute("data-fecha"), celda.getAttribute("data-hora"), celda.getAttribute("data-medico"));
    }
  });

  // ---- moving ---------------------------------------------------------------------------------

  function mover(b, celda) {
    var t = b._turno;
    var fecha = celda.getAttribute("data-fecha");
    var hora = celda.getAttribute("data-hora");
    ocupado = true;
    var teniaFoco = document.activeElement === b;
    celda.appendChild(b);  // shown at once; put back if the desk refuses
    if (teniaFoco) b.focus();
    b.classList.add("moviendo");
    // The version read with the agenda: a change made meanwhile by another desk is refused.
    var campos = { fecha: fecha, hora: hora };
    if (t.version !== null && t.version !== undefined) campos.version = String(t.version);
    return O.fetchJSON(direccion("mover", { turno_id: t.id }),
                       { method: "POST", body: new URLSearchParams(campos) }).then(function (r) {
      ocupado = false;
      if (!r.ok || !r.data || !r.data.success) {
        avisar(r.message || "No se pudo mover el turno.");
        O.showMessage(r.message || "No se pudo mover el turno.", "danger");
        dibujar();  // the last answer: the block back where it was
        if (r.status === 409) return cargar();  // changed meanwhile: read it again
        return;
      }
      avisar(r.data.message);
      O.showMessage(r.data.message, "success");
      return cargar();
    });
  }

  // Mouse and touch through pointer events: a press that travels a few pixels is a drag.
  var arrastre = null;

  function celdaBajo(x, y) {
    var el = document.elementFromPoint(x, y);
    return el ? el.closest(".celda") : null;
  }

  function marcarDestino(celda) {
    Array.prototype.forEach.call(grilla.querySelectorAll(".celda.destino"), function (c) { c.classList.remove("destino"); });
    if (celda) celda.classList.add("destino");
  }

  grilla.addEventListener("pointerdown", function (e) {
    var b = e.target.closest(".bloque.movible");
    if (!b || e.button !== 0 || e.target.closest("a, button")) return;
    arrastre = { bloque: b, x: e.clientX, y: e.clientY, movido: false, origen: b.parentNode };
  });

  document.addEventListener("pointermove", function (e) {
    if (!arrastre) return;
    var dx = e.clientX - arrastre.x;
    var dy = e.clientY - arrastre.y;
    if (!arrastre.movido && Math.abs(dx) + Math.abs(dy) < 6) return;
    if (!arrastre.movido) {
      arrastre.movido = true;
      ocupado = true;
      arrastre.bloque.classList.add("arrastrando");
    }
    e.preventDefault();
    arrastre.bloque.style.transform = "translate(" + dx + "px, " + dy + "px)";
    marcarDestino(celdaBajo(e.clientX, e.clientY));
  });

  function terminarArrastre(e, cancelado) {
    if (!arrastre) return;
    var a = arrastre;
    a.bloque.classList.remove("arrastrando");
    a.bloque.style.transform = "";
    marcarDestino(null);
    if (!a.movido) {
      arrastre = null;
      return;
    }
    ocupado = false;
    var destino = cancelado ? null : celdaBajo(e.clientX, e.clientY);
    // The click that follows the release must not open the dialog.
    setTimeout(function () { arrastre = null; }, 0);
    if (destino && destino !== a.origen && !destino.classList.contains("pasada")) mover(a.bloque, destino);
  }
  document.addEventListener("pointerup", function (e) { terminarArrastre(e, false); });
  document.addEventListener("pointercancel", function (e) { terminarArrastre(e, true); });

  // Keyboard: Space takes the focused block, the arrows choose the slot (left and right change
  // the day in Semana), Enter or Space drops it, Escape cancels; Enter on a block edits it.
  var tomado = null;

  function celdaVecina(celda, dFila, dCol) {
    var cols = Array.prototype.slice.call(celda.parentNode.querySelectorAll(".celda"));
    var col = cols.indexOf(celda) + dCol;
    var fila = celda.parentNode;
    for (var i = 0; i < Math.abs(dFila); i++) {
      var sig = dFila > 0 ? fila.nextElementSibling : fila.previousElementSibling;
      if (!sig || sig.classList.contains("cabecera")) break;
      fila = sig;
    }
    var celdas = fila.querySelectorAll(".celda");
    return celdas[Math.max(0, Math.min(celdas.length - 1, col))] || celda;
  }

  grilla.addEventListener("keydown", function (e) {
    var b = e.target.closest(".bloque");
    if (!b) return;
    if (!tomado) {
      if (e.key === "Enter") {
        e.preventDefault();
        if (O.turnero) O.turnero.editar(b._turno);
      } else if (e.key === " " && b.classList.contains("movible")) {
        e.preventDefault();
        tomado = { bloque: b, destino: b.parentNode };
        ocupado = true;
        b.classList.add("tomado");
        marcarDestino(tomado.destino);
        avisar("Turno tomado: elegí el horario con las flechas y soltalo con Enter.");
      }
      return;
    }
    var mov = { ArrowUp: [-1, 0], ArrowDown: [1, 0], ArrowLeft: [0, -1], ArrowRight: [0, 1] }[e.key];
    if (mov) {
      e.preventDefault();
      if (vista === "dia" && mov[1] !== 0) return;  // a move keeps the doctor
      tomado.destino = celdaVecina(tomado.destino, mov[0], mov[1]);
      marcarDestino(tomado.destino);
      avisar("Destino: " + tomado.destino.getAttribute("aria-label"));
      return;
    }
    if (e.key === "Enter" || e.key === " " || e.key === "Escape") {
      e.preventDefault();
      var t = tomado;
      tomado = null;
      ocupado = false;
      t.bloque.classList.remove("tomado");
      marcarDestino(null);
      if (e.key === "Escape" || t.destino === t.bloque.parentNode || t.destino.classList.contains("pasada")) {
        avisar("Movimiento cancelado.");
        return;
      }
      mover(t.bloque, t.destino);
    }
  });

  // ---- controls and polling -------------------------------------------------------------------

  function desplazar(sentido) {
    ancla = sumarDias(ancla, sentido * (vista === "semana" ? 7 : 1));
    recordar("fecha", ancla);
    cargar();
  }

  document.getElementById("vistas").addEventListener("click", function (e) {
    var boton = e.target.closest("[data-vista]");
    if (boton) elegirVista(boton.getAttribute("data-vista"));
  });
  document.getElementById("agenda-anterior").addEventListener("click", function () { desplazar(-1); });
  document.getElementById("agenda-siguiente").addEventListener("click", function () { desplazar(1); });
  document.getElementById("agenda-hoy").addEventListener("click", function () {
    ancla = hoy;
    recordar("fecha", ancla);
    cargar();
  });
  if (selectMedico) {
    var guardado = recuperar("medico");
    if (guardado && Array.prototype.some.call(selectMedico.options, function (o) { return o.value === guardado; })) {
      selectMedico.value = guardado;
    }
    selectMedico.addEventListener("change", function () {
      recordar("medico", selectMedico.value);
      cargar();
    });
  }

  var fechaGuardada = recuperar("fecha");
  if (fechaGuardada && /^\d{4}-\d{2}-\d{2}$/.test(fechaGuardada) && fechaGuardada >= hoy) ancla = fechaGuardada;
  if (["lista", "semana", "dia"].indexOf(vista) === -1) vista = "lista";
  elegirVista(vista);
  cargarPanel();

  // A change made from the desk (the edit dialog, a series booked): the agenda at once.
  document.addEventListener("ostrevia:turnos-cambiados", function () {
    if (!ocupado) cargar();
    cargarPanel();
  });

  setInterval(function () {
    if (document.hidden) return;
    if (!ocupado) cargar();
    cargarPanel();
  }, Number(datos.intervalo_ms) || 15000);
})();
