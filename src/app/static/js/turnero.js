// The appointment desk: slot list and availability test of the booking form, patient search, and
// the list's state, edit and delete actions (the server fills the date filter with the period it
// lists). Everything shown is built with textContent and setAttribute.
(function () {
  "use strict";

  var O = window.Ostrevia;
  var root = document.getElementById("turnero");
  if (!O || !root) return;
  // The desk's addresses, from the page (data-url-* of #turnero).
  function direccion(nombre, valores) { return O.url(root.getAttribute("data-url-" + nombre), valores); }
  var medicoActual = root.getAttribute("data-medico-actual") || "";
  var fechaHoy = root.getAttribute("data-fecha-hoy") || "";

  function $(id) { return document.getElementById(id); }

  // "9:30", "930", "0930" -> "09:30"; anything else unchanged (the server has the last word).
  function normalizarHora(texto) {
    var t = (texto || "").trim();
    var m = /^(\d{1,2}):(\d{2})$/.exec(t) || /^(\d{1,2})(\d{2})$/.exec(t);
    if (!m) return t;
    var h = Number(m[1]);
    var min = Number(m[2]);
    if (h > 23 || min > 59) return t;
    return String(h).padStart(2, "0") + ":" + m[2];
  }

  // ---- booking form: slots and availability ------------------------------------------------
  var fecha = $("nuevo-fecha");
  var selectMedico = $("nuevo-medico");
  var hora = $("nuevo-hora");
  var slots = $("slots");
  var aviso = $("disponibilidad");
  var pedidoSlots = 0;

  function medicoElegido() { return medicoActual || (selectMedico ? selectMedico.value : ""); }

  function mostrarAviso(texto, clase) {
    aviso.textContent = texto;
    aviso.className = "disponibilidad " + (clase || "muted");
  }

  function cargarSlots() {
    slots.textContent = "";
    if (!fecha.value) return;
    if (!medicoElegido()) {
      slots.appendChild(O.el("p", { "class": "muted" }, "Elegí un médico para ver los horarios libres."));
      return;
    }
    var pedido = ++pedidoSlots;
    var url = direccion("slots") + "?" + O.query({ fecha: fecha.value, medico: medicoElegido() });
    O.fetchJSON(url).then(function (r) {
      if (pedido !== pedidoSlots) return;  // a newer choice is on its way
      slots.textContent = "";
      if (!r.ok || !r.data || !Array.isArray(r.data.slots)) {
        slots.appendChild(O.el("p", { "class": "muted" }, r.message || "No se pudieron cargar los horarios."));
        return;
      }
      r.data.slots.forEach(function (s) {
        var b = O.el("button", { type: "button", "class": "slot " + (s.disponible ? "libre" : "ocupado"),
                                 "data-hora": s.hora }, s.hora);
        if (!s.disponible) {
          b.disabled = true;
          b.setAttribute("title", "Ocupado");
        }
        b.addEventListener("click", function () {
          hora.value = s.hora;
          marcarSlot();
          mostrarAviso("Horario disponible", "ok");
        });
        slots.appendChild(b);
      });
      marcarSlot();
    });
  }

  function marcarSlot() {
    Array.prototype.forEach.call(slots.querySelectorAll(".slot"), function (b) {
      b.classList.toggle("elegido", b.getAttribute("data-hora") === hora.value);
    });
  }

  function verificar() {
    var h = normalizarHora(hora.value);
    hora.value = h;
    marcarSlot();
    if (!fecha.value || !h) {
      mostrarAviso("Completá la fecha y la hora.", "muted");
      return;
    }
    var url = direccion("disponibilidad") + "?" + O.query({ fecha: fecha.value, hora: h, medico: medicoElegido() });
    O.fetchJSON(url).then(function (r) {
      if (!r.data || typeof r.data.mensaje !== "string") {
        mostrarAviso(r.message, "error");
        return;
      }
      mostrarAviso(r.data.mensaje, r.data.disponible ? "ok" : "error");
    });
  }

  fecha.addEventListener("change", cargarSlots);
  if (selectMedico) selectMedico.addEventListener("change", cargarSlots);
  $("verificar-hora").addEventListener("click", verificar);
  hora.addEventListener("change", verificar);
  cargarSlots();

  // ---- booking form: patient search --------------------------------------------------------
  var paciente = $("nuevo-paciente");
  var resultados = $("resultados-pacientes");
  var espera = null;
  var pedidoBusqueda = 0;

  function cerrarResultados() {
    resultados.hidden = true;
    resultados.textContent = "";
  }

  function elegirPaciente(nombre) {
    cerrarResultados();
    paciente.value = nombre;
    var url = direccion("paciente", { nombre: nombre }) + "?" + O.query({ medico: medicoElegido() });
    O.fetchJSON(url).then(function (r) {
      if (!r.data || !r.data.found) return;
      paciente.value = r.data.nombre || nombre;
      $("nuevo-dni").value = r.data.nro_id || "";
      $("nuevo-telefono").value = r.data.contacto || "";
      $("nuevo-email").value = r.data.email || "";
      mostrarAusencias(r.data.ausencias_texto || "");
    });
  }

  // The patient's missed visits of the last year, beside the booking.
  var ausencias = $("nuevo-ausencias");
  function mostrarAusencias(textoAusencias) {
    ausencias.textContent = textoAusencias;
    ausencias.hidden = !textoAusencias;
  }
  $("nuevo-dni").addEventListener("change", function () {
    var dni = $("nuevo-dni").value.trim();
    if (!dni) { mostrarAusencias(""); return; }
    O.fetchJSON(direccion("ausencias") + "?" + O.query({ dni: dni, medico: medicoElegido() })).then(function (r) {
      if (r.ok && r.data) mostrarAusencias(r.data.texto || "");
    });
  });

  function buscar() {
    var q = paciente.value.trim();
    if (Array.from(q).length < 2) {
      cerrarResultados();
      return;
    }
    var pedido = ++pedidoBusqueda;
    var url = direccion("buscar") + "?" + O.query({ q: q, medico: medicoElegido() });
    O.fetchJSON(url).then(function (r) {
      if (pedido !== pedidoBusqueda) return;
      resultados.textContent = "";
      if (!r.ok || !Array.isArray(r.data) || r.data.length === 0) {
        resultados.hidden = true;
        return;
      }
      r.data.forEach(function (p) {
        var li = O.el("li");
        var b = O.el("button", { type: "button", "class": "resultado" });
        b.appendChild(O.el("span", { "class": "nombre" }, p.nombre));
        if (p.nro_id) b.appendChild(O.el("small", { "class": "muted" }, " DNI " + p.nro_id));
        if (p.ausencias_texto) b.appendChild(O.el("small", { "class": "ausencias" }, " · " + p.ausencias_texto));
        b.addEventListener("click", function () { elegirPaciente(p.nombre); });
        li.appendChild(b);
        resultados.appendChild(li);
      });
      resultados.hidden = false;
    });
  }

  paciente.addEventListener("input", function () {
    clearTimeout(espera);
    espera = setTimeout(buscar, 250);
  });
  paciente.addEventListener("keydown", function (e) { if (e.key === "Escape") cerrarResultados(); });
  document.addEventListener("click", function (e) {
    if (!resultados.contains(e.target) && e.target !== paciente) cerrarResultados();
  });

  // ---- booking form: a series ---------------------------------------------------------------
  // "Repetir" turns the booking into a series: the desk first sees its dates, each taken or
  // closed slot marked, drops or moves those, and then books them all at once (or none).
  var formNuevo = $("form-nuevo");
  var repetirCada = $("repetir-cada");
  var serieVista = $("serie-vista");
  var serieFechas = $("serie-fechas");
  var agendar = $("nuevo-agendar");
  var pedidoSerie = null;  // the request of the dates on screen

  function cerrarSerie() {
    serieVista.hidden = true;
    serieFechas.textContent = "";
    pedidoSerie = null;
  }

  repetirCada.addEventListener("change", function () {
    $("repetir-fin").hidden = !repetirCada.value;
    agendar.textContent = repetirCada.value ? "Ver fechas de la serie" : "Agendar turno";
    cerrarSerie();
  });

  function pedidoDeSerie() {
    var body = {};
    ["fecha", "hora", "paciente_nombre", "paciente_dni", "paciente_telefono", "paciente_email", "motivo",
     "tipo_consulta", "observaciones"].forEach(function (k) {
      if (formNuevo.elements[k]) body[k] = formNuevo.elements[k].value;
    });
    body.hora = normalizarHora(body.hora);
    if (selectMedico) body.medico = selectMedico.value;
    if (repetirCada.value === "habiles") body.dias_habiles = true;
    else body.cada_semanas = Number(repetirCada.value);
    if ($("repetir-por-fecha").checked) body.hasta = $("repetir-hasta").value;
    else body.repeticiones = Number($("repetir-veces").value);
    return body;
  }

  function fechaDeSerie(f) {
    var li = O.el("li", { "class": "serie-fecha" + (f.libre ? "" : " no-libre"), "data-fecha": f.fecha });
    var incluir = O.el("input", { type: "checkbox", "class": "serie-incluir" });
    incluir.checked = f.libre;
    var rotulo = O.el("label", { "class": "check" });
    rotulo.appendChild(incluir);
    rotulo.appendChild(document.createTextNode(" " + O.fechaCorta(f.fecha) + " " + f.hora));
    li.appendChild(rotulo);
    if (!f.libre) {
      li.appendChild(O.el("span", { "class": "serie-motivo" },
                          f.motivo === "ocupado" ? " Ocupado" : " Fuera de la agenda"));
      var nuevaFecha = O.el("input", { type: "date", "class": "serie-nueva-fecha", value: f.fecha,
                                       "aria-label": "Nueva fecha en lugar del " + O.fechaCorta(f.fecha) });
      var nuevaHora = O.el("input", { type: "text", "class": "serie-nueva-hora", maxlength: "5", placeholder: "HH:MM",
                                      "aria-label": "Nueva hora en lugar del " + O.fechaCorta(f.fecha) });
      // Giving it another day or hour includes it again.
      nuevaHora.addEventListener("input", function () { incluir.checked = nuevaHora.value.trim() !== ""; });
      li.appendChild(nuevaFecha);
      li.appendChild(nuevaHora);
    }
    return li;
  }

  function verSerie() {
    var body = pedidoDeSerie();
    body.confirmar = false;
    O.fetchJSON(direccion("serie"), { method: "POST", json: body }).then(function (r) {
      if (!r.ok || !r.data || !Array.isArray(r.data.fechas)) {
        O.showMessage(r.message || "No se pudieron calcular las fechas de la serie.", "danger");
        return;
      }
      pedidoSerie = body;
      serieFechas.textContent = "";
      r.data.fechas.forEach(function (f) { serieFechas.appendChild(fechaDeSerie(f)); });
      serieVista.hidden = false;
      serieVista.scrollIntoView({ block: "nearest" });
    });
  }

  function confirmarSerie() {
    if (!pedidoSerie) return;
    var body = Object.assign({}, pedidoSerie, { confirmar: true, omitir: [], mover: [] });
    Array.prototype.forEach.call(serieFechas.children, function (li) {
      var fechaSerie = li.getAttribute("data-fecha");
      var nuevaHora = li.querySelector(".serie-nueva-hora");
      if (!li.querySelector(".serie-incluir").checked) {
        body.omitir.push(fechaSerie);
      } else if (nuevaHora && nuevaHora.value.trim()) {
        body.mover.push({ fecha: fechaSerie, nueva_fecha: li.querySelector(".serie-nueva-fecha").value,
                          nueva_hora: normalizarHora(nuevaHora.value) });
      }
    });
    O.fetchJSON(direccion("serie"), { method: "POST", json: body }).then(function (r) {
      if (!r.ok || !r.data || !r.data.success) {
        O.showMessage(r.message || "No se pudo reservar la serie.", r.status === 409 ? "warning" : "danger");
        return;
      }
      O.showMessage(r.data.message, "success");
      cerrarSerie();
      cargarSlots();
      recargar();
    });
  }

  formNuevo.addEventListener("submit", function (e) {
    if (!repetirCada.value) return;
    e.preventDefault();
    verSerie();
  });
  $("serie-confirmar").addEventListener("click", confirmarSerie);
  $("serie-descartar").addEventListener("click", cerrarSerie);

  // ---- the list: drawn from the page data, with state, edit and delete ----------------------
  var tabla = $("tabla-turnos");
  var dialogo = $("dialogo-editar");
  var formEditar = $("form-editar");
  var datosPagina = O.pageData("turnos-datos");
  var lista = null;     // drawn by the page once the whole list is in; until then the server's rows
  var turnos = [];
  var medicosDict = (datosPagina && datosPagina.medicos_dict) || {};
  var rec = { plantilla: "", clinica: "", medicos: {} };

  var texto = O.texto;

  // The reminder links of an appointment that was pending when the page was made, built here
  // from the row as the server builds them.
  function recordatorio(t) {
    if (t.recordatorio !== undefined) return t.recordatorio;
    if (t.whatsapp_numero === null && t.whatsapp_error === null) {
      t.recordatorio = null;
      return null;
    }
    var medico = texto(t.medico);
    var datosMedico = (medico && rec.medicos[medico]) || ["", ""];
    t.recordatorio = O.recordatorios.enlaces({
      paciente: texto(t.paciente_nombre), fecha: texto(t.fecha), hora: texto(t.hora),
      medico: medico ? datosMedico[0] : "", consultorio: medico ? datosMedico[1] : "",
      clinica: rec.clinica, plantilla: rec.plantilla,
      numero: t.whatsapp_numero, numero_error: t.whatsapp_error, email: texto(t.paciente_email)
    });
    return t.recordatorio;
  }

  // One row: what turnero.html draws for the first ones, plus the appointment's fields as data
  // attributes, its actions and its reminder links.
  function filaTurno(t) {
    var tr = O.el("tr", { "data-id": texto(t.id), "data-estado": texto(t.estado), "data-version": texto(t.version),
                          "data-serie_id": texto(t.serie_id), "data-ausente_at": texto(t.ausente_at) });
    ["fecha", "medico", "paciente_nombre", "paciente_dni", "paciente_telefono", "paciente_email", "motivo",
     "tipo_consulta", "observaciones"].forEach(function (k) { tr.setAttribute("data-" + k, texto(t[k])); });
    tr.setAttribute("data-hora", O.horaCorta(texto(t.hora)));
    tr._turno = t;
    tr.appendChild(O.el("td", {}, O.fechaCorta(texto(t.fecha))));
    tr.appendChild(O.el("td", {}, O.horaCorta(texto(t.hora))));
    var paciente = O.el("td");
    paciente.appendChild(O.el("span", { "class": "paciente" }, texto(t.paciente_nombre)));
    if (texto(t.paciente_telefono)) {
      paciente.appendChild(O.el("br"));
      paciente.appendChild(O.el("small", { "class": "muted" }, texto(t.paciente_telefono)));
    }
    if (texto(t.observaciones)) {
      paciente.appendChild(O.el("br"));
      paciente.appendChild(O.el("small", { "class": "muted nota" }, texto(t.observaciones)));
    }
    tr.appendChild(paciente);
    var medico = texto(t.medico);
    tr.appendChild(O.el("td", { "class": "medico" },
                        Object.prototype.hasOwnProperty.call(medicosDict, medico) ? medicosDict[medico] : medico));
    var motivo = O.el("td", {}, texto(t.motivo) + " ");
    motivo.appendChild(O.el("span", { "class": "tipo tipo-" + texto(t.tipo_consulta) }, texto(t.tipo_consulta)));
    tr.appendChild(motivo);
    var estado = O.el("td");
    estado.appendChild(O.el("span", { "class": "estado estado-" + texto(t.estado) }, texto(t.estado)));
    if (texto(t.ausente_at)) {
      estado.appendChild(document.createTextNode(" "));
      estado.appendChild(O.el("span", { "class": "estado estado-ausente" }, "Ausente"));
    }
    tr.appendChild(estado);
    var acciones = O.el("td", { "class": "acciones" });
    [["estado", "confirmado", "Llamar"], ["estado", "atendido", "Atendido"], ["estado", "pendiente", "Pendiente"],
     ["estado", "cancelado", "Cancelar"], ["editar", null, "Editar"], ["eliminar", null, "Eliminar"]].forEach(function (b) {
      var boton = O.el("button", { type: "button", "class": "btn btn-sm" + (b[0] === "eliminar" ? " btn-danger" : ""),
                                   "data-accion": b[0] }, b[2]);
      if (b[1]) boton.setAttribute("data-valor", b[1]);
      acciones.appendChild(boton);
      acciones.appendChild(document.createTextNode(" "));
    });
    var r = recordatorio(t);
    if (r) {
      acciones.appendChild(O.recordatorios.botones(t));
      acciones.appendChild(document.createTextNode(" "));
    }
    acciones.appendChild(O.recordatorios.marcaRecordado(t));
    tr.appendChild(acciones);
    return tr;
  }

  // The appointment of a row the page drew. The rows the server draws first carry only what they
  // show, without actions: the page draws them again with the whole list.
  function turnoDeFila(fila) {
    return (fila && fila._turno) || null;
  }

  function post(url, campos) {
    return O.fetchJSON(url, { method: "POST", body: new URLSearchParams(campos) });
  }

  // The fields of a change of `t`, with the version the page read (a change made meanwhile by
  // another desk is then refused instead of overwritten).
  function conVersion(t, campos) {
    var v = texto(t.version);
    if (v) campos.version = v;
    return campos;
  }

  // Each change adds one to the appointment's version.
  function cambiado(t) {
    if (texto(t.version)) t.version = Number(t.version) + 1;
    if (t._fila) t._fila.setAttribute("data-version", texto(t.version));
  }

  // A refusal because another desk changed the appointment: its message, and the list read again.
  function rechazo(r, porDefecto) {
    O.showMessage(r.message || porDefecto, r.status === 409 ? "warning" : "danger");
    if (r.status === 409) recargar();
  }

  function recargar() {
    if (lista && datosPagina) {
      O.fetchJSON(datosPagina.url).then(function (r) {
        if (!r.ok || !r.data || !Array.isArray(r.data.filas)) return;
        rec = r.data.recordatorio || rec;
        turnos = O.listas.objetos(r.data);
        lista.poner(turnos);
      });
    } else {
      window.location.reload();
    }
    document.dispatchEvent(new CustomEvent("ostrevia:turnos-cambiados"));
  }

  function cambiarEstado(t, estado) {
    post(direccion("estado", { turno_id: t.id }), conVersion(t, { estado: estado })).then(function (r) {
      if (!r.ok || !r.data || !r.data.success) {
        rechazo(r, "Error al cambiar estado");
        return;
      }
      cambiado(t);
      t.estado = estado;
      if (t._fila) {
        t._fila.setAttribute("data-estado", estado);
        var etiqueta = t._fila.querySelector(".estado");
        etiqueta.textContent = estado;
        etiqueta.className = "estado estado-" + estado;
      } else if (lista) {
        lista.programar(true);
      }
      O.showMessage(r.data.message, "success");
    });
  }

  function eliminar(t) {
    if (!window.confirm("¿Eliminar el turno de " + texto(t.paciente_nombre) + "?")) return;
    post(direccion("eliminar", { turno_id: t.id }), conVersion(t, {})).then(function (r) {
      if (!r.ok || !r.data || !r.data.success) {
        rechazo(r, "Error al eliminar");
        return;
      }
      if (t._fila) t._fila.remove();
      else if (lista) lista.quitar(turnos.indexOf(t));
      O.showMessage(r.data.message, "success");
    });
  }

  // Opens the edit dialog for an appointment: `datos` holds its fields (the agenda views call
  // this too, through Ostrevia.turnero.editar).
  function editar(datos) {
    var d = function (k) { return texto(datos[k]); };
    formEditar.setAttribute("action", direccion("editar", { turno_id: d("id") }));
    $("editar-fecha").value = d("fecha");
    $("editar-hora").value = O.horaCorta(d("hora"));
    if ($("editar-medico")) $("editar-medico").value = d("medico");
    $("editar-paciente").value = d("paciente_nombre");
    $("editar-dni").value = d("paciente_dni");
    $("editar-telefono").value = d("paciente_telefono");
    $("editar-email").value = d("paciente_email");
    $("editar-motivo").value = d("motivo");
    $("editar-tipo").value = d("tipo_consulta") || "verde";
    $("editar-estado").value = d("estado") || "pendiente";
    $("editar-observaciones").value = d("observaciones");
    $("editar-version").value = d("version");
    enEdicion = datos;
    // A pending appointment of a day that has passed can be marked missed (or unmarked).
    var ausente = $("editar-ausente");
    ausente.hidden = !(d("estado") === "pendiente" && d("fecha") && d("fecha") < fechaHoy);
    ausente.textContent = d("ausente_at") ? "Quitar ausente" : "Ausente";
    $("editar-cancelar-serie").hidden = !d("serie_id");
    $("editar-mover-serie").hidden = !d("serie_id");
    if (typeof dialogo.showModal === "function") dialogo.showModal(); else dialogo.setAttribute("open", "");
  }

  var enEdicion = null;

  // A change made from the dialog: done, or refused with the message (and the list read again
  // when another desk changed the appointment).
  function accionDialogo(url, campos, porDefecto) {
    return O.fetchJSON(url, { method: "POST", body: new URLSearchParams(campos) }).then(function (r) {
      if (!r.ok || !r.data || !r.data.success) {
        O.showMessage(r.message || porDefecto, r.status === 409 ? "warning" : "danger");
        if (r.status === 409) { dialogo.close(); recargar(); }
        return;
      }
      O.showMessage(r.data.message, "success");
      dialogo.close();
      recargar();
    });
  }

  function urlTurno(nombre) {
    return direccion(nombre, { turno_id: texto(enEdicion.id) });
  }

  $("editar-ausente").addEventListener("click", function () {
    if (!enEdicion) return;
    var campos = conVersion(enEdicion, {});
    if (texto(enEdicion.ausente_at)) campos.deshacer = "true";
    accionDialogo(urlTurno("ausente"), campos, "No se pudo marcar el turno");
  });
  $("editar-cancelar-turno").addEventListener("click", function () {
    if (!enEdicion) return;
    accionDialogo(urlTurno("estado"),
                  conVersion(enEdicion, { estado: "cancelado" }), "Error al cambiar estado");
  });
  $("editar-cancelar-serie").addEventListener("click", function () {
    if (!enEdicion || !window.confirm("¿Cancelar este turno y los siguientes de la serie?")) return;
    accionDialogo(urlTurno("cancelar-serie"), conVersion(enEdicion, {}), "No se pudo cancelar la serie");
  });
  $("editar-mover-serie").addEventListener("click", function () {
    if (!enEdicion) return;
    var h = normalizarHora($("editar-hora").value);
    accionDialogo(urlTurno("mover-serie"), conVersion(enEdicion, { fecha: $("editar-fecha").value, hora: h }),
                  "No se pudo mover la serie");
  });

  // Filling the booking form from outside (a free slot of the agenda views).
  function reservar(fechaSlot, horaSlot, medicoSlot) {
    fecha.value = fechaSlot;
    if (selectMedico && medicoSlot) selectMedico.value = medicoSlot;
    hora.value = horaSlot;
    cargarSlots();
    mostrarAviso("", "muted");
    $("form-nuevo").scrollIntoView({ block: "start" });
    paciente.focus();
  }

  O.turnero = { editar: editar, reservar: reservar };

  // The desk answered an edit with the page again because another desk changed the appointment:
  // the dialog opens with what the user wrote, at the version stored now.
  var edicionRechazada = O.pageData("edicion-datos");
  if (edicionRechazada && edicionRechazada.id) editar(edicionRechazada);

  $("editar-cancelar").addEventListener("click", function () { dialogo.close(); });
  formEditar.addEventListener("submit", function () {
    $("editar-hora").value = normalizarHora($("editar-hora").value);
  });
  $("form-nuevo").addEventListener("submit", function () { hora.value = normalizarHora(hora.value); });

  if (tabla) {
    if (datosPagina && O.listas) {
      O.fetchJSON(datosPagina.url).then(function (r) {
        if (!r.ok || !r.data || !Array.isArray(r.data.filas)) {
          O.showMessage(r.message || "No se pudo cargar la lista completa de turnos.", "danger");
          return;
        }
        rec = r.data.recordatorio || rec;
        turnos = O.listas.objetos(r.data);
        lista = new O.listas.ListaVirtual(tabla, { dibujar: filaTurno, columnas: 7,
                                                   vacio: "No hay turnos en el período elegido." });
        lista.poner(turnos);
        if (window.performance && performance.mark) performance.mark("ostrevia-lista-completa");
      });
    }
    tabla.addEventListener("click", function (e) {
      var boton = e.target.closest("button[data-accion]");
      if (!boton) return;
      var t = turnoDeFila(boton.closest("tr[data-id]"));
      if (!t) return;
      var accion = boton.getAttribute("data-accion");
      if (accion === "estado") cambiarEstado(t, boton.getAttribute("data-valor"));
      else if (accion === "editar") editar(t);
      else if (accion === "eliminar") eliminar(t);
    });
    // A reminder opened from the list: the row keeps the mark when it is drawn again.
    document.addEventListener("ostrevia:recordado", function (e) {
      turnos.forEach(function (t) {
        if (texto(t.id) === e.detail.id) t.recordatorio_enviado = e.detail.momento;
      });
    });
  }
})();
