// The statistics page: one JSON call per period, then the headline figures, the charts (Chart.js
// from Debian's package, category axes), the occupancy table shaded by CSS classes, each chart's
// "Ver datos" table and its CSV link. Colours are the Okabe–Ito palette, which people with the
// common forms of colour blindness can tell apart; dates are shown as DD/MM.
(function () {
  "use strict";

  var O = window.Ostrevia;
  var datos = O && O.pageData("estadisticas-datos");
  var form = document.getElementById("estad-filtros");
  if (!O || !datos || !form) return;

  var PALETA = ["#E69F00", "#56B4E9", "#009E73", "#0072B2", "#D55E00", "#CC79A7", "#F0E442", "#000000"];
  var ESTADOS = [
    { clave: "pendiente", nombre: "Pendiente", color: "#56B4E9" },
    { clave: "confirmado", nombre: "Confirmado", color: "#0072B2" },
    { clave: "atendido", nombre: "Atendido", color: "#009E73" },
    { clave: "cancelado", nombre: "Cancelado", color: "#CC79A7" },
    { clave: "ausente", nombre: "Ausente", color: "#D55E00" }
  ];
  var DIAS = ["", "Lunes", "Martes", "Miércoles", "Jueves", "Viernes", "Sábado"];

  var graficos = {};
  var pedido = 0;
  var estado = document.getElementById("estad-periodo-texto");
  var periodo = document.getElementById("estad-periodo");
  var desde = document.getElementById("estad-desde");
  var hasta = document.getElementById("estad-hasta");
  var medico = document.getElementById("estad-medico");

  if (window.Chart) {
    Chart.defaults.animation = false;
    Chart.defaults.font.family = getComputedStyle(document.body).fontFamily;
    Chart.defaults.color = "#1f2d3d";
  }

  // ---- dates -------------------------------------------------------------------------------

  function dia(texto) {  // "YYYY-MM-DD" as a UTC date
    var p = texto.split("-");
    return new Date(Date.UTC(+p[0], +p[1] - 1, +p[2]));
  }
  function texto(fecha) {
    return fecha.toISOString().slice(0, 10);
  }
  function ddmm(texto) {  // "2026-01-05" → "05/01"
    return texto.slice(8, 10) + "/" + texto.slice(5, 7);
  }
  function ddmmaaaa(texto) {
    return ddmm(texto) + "/" + texto.slice(0, 4);
  }
  function mesCorto(texto) {  // "2026-01" → "01/2026"
    return texto.slice(5, 7) + "/" + texto.slice(0, 4);
  }

  // The `desde` and `hasta` of the chosen period, ending today.
  function rango() {
    var hoy = dia(datos.hoy);
    var eleccion = periodo.value;
    if (eleccion === "rango") return { desde: desde.value, hasta: hasta.value };
    var inicio = new Date(hoy.getTime());
    if (eleccion === "30") {
      inicio.setUTCDate(inicio.getUTCDate() - 29);
    } else {
      inicio.setUTCMonth(inicio.getUTCMonth() - (eleccion === "3m" ? 3 : 12));
      inicio.setUTCDate(inicio.getUTCDate() + 1);
    }
    return { desde: texto(inicio), hasta: datos.hoy };
  }

  function parametros(r, extra) {
    var q = new URLSearchParams({ desde: r.desde, hasta: r.hasta });
    if (medico && medico.value) q.set("medico", medico.value);
    Object.keys(extra || {}).forEach(function (k) { q.set(k, extra[k]); });
    return q.toString();
  }

  // ---- numbers -----------------------------------------------------------------------------

  var entero = new Intl.NumberFormat("es-AR");
  var porciento = new Intl.NumberFormat("es-AR", { style: "percent", maximumFractionDigits: 1 });

  function cambio(valor, anterior, fraccion) {
    if (valor === null || anterior === null) return "Sin datos del período anterior";
    if (fraccion) {
      var puntos = Math.round((valor - anterior) * 1000) / 10;
      if (puntos === 0) return "Igual que el período anterior";
      return (puntos > 0 ? "+" : "−") + Math.abs(puntos).toLocaleString("es-AR") +
        " puntos respecto del período anterior (" + porciento.format(anterior) + ")";
    }
    if (anterior === 0) return valor === 0 ? "Igual que el período anterior" : "Período anterior: 0";
    var pct = (valor - anterior) / anterior;
    if (pct === 0) return "Igual que el período anterior";
    return (pct > 0 ? "+" : "−") + porciento.format(Math.abs(pct)) +
      " respecto del período anterior (" + entero.format(anterior) + ")";
  }

  function resumen(r) {
    var caja = document.getElementById("estad-resumen");
    caja.textContent = "";
    [
      { clave: "visitas", nombre: "Visitas atendidas" },
      { clave: "asistencia", nombre: "Asistencia", fraccion: true },
      { clave: "ausencias", nombre: "Ausencias" },
      { clave: "pacientes_nuevos", nombre: "Pacientes nuevos" }
    ].forEach(function (i) {
      var v = r[i.clave];
      var tarjeta = O.el("div", { "class": "stat estad-stat", "data-indicador": i.clave });
      var valor = i.fraccion ? (v.valor === null ? "—" : porciento.format(v.valor)) : entero.format(v.valor);
      tarjeta.appendChild(O.el("span", { "class": "stat-num" }, valor));
      tarjeta.appendChild(O.el("span", { "class": "stat-label" }, i.nombre));
      tarjeta.appendChild(O.el("span", { "class": "estad-cambio" }, cambio(v.valor, v.anterior, i.fraccion)));
      caja.appendChild(tarjeta);
    });
  }

  // ---- "Ver datos" tables ------------------------------------------------------------------

  function tabla(idCaja, titulo, columnas, filas) {
    var caja = document.getElementById(idCaja);
    caja.textContent = "";
    var t = O.el("table", { "class": "data estad-tabla" });
    t.appendChild(O.el("caption", {}, titulo));
    var cabeza = O.el("tr");
    columnas.forEach(function (c) { cabeza.appendChild(O.el("th", { scope: "col" }, c)); });
    t.appendChild(O.el("thead")).appendChild(cabeza);
    var cuerpo = t.appendChild(O.el("tbody"));
    filas.forEach(function (f) {
      var tr = O.el("tr");
      f.forEach(function (v, i) { tr.appendChild(O.el(i === 0 ? "th" : "td", i === 0 ? { scope: "row" } : {}, v)); });
      cuerpo.appendChild(tr);
    });
    caja.appendChild(t);
  }

  // ---- charts ------------------------------------------------------------------------------

  // A note under a chart whose period holds nothing to draw.
  function avisarVacio(id, vacio) {
    var lienzo = document.getElementById(id).parentNode;
    var nota = lienzo.nextElementSibling;
    if (!nota || !nota.classList.contains("estad-vacio")) {
      nota = O.el("p", { "class": "muted estad-vacio" }, "Sin datos en este período.");
      lienzo.parentNode.insertBefore(nota, lienzo.nextSibling);
    }
    nota.hidden = !vacio;
  }

  function dibujar(id, config) {
    avisarVacio(id, config.data.datasets.every(function (d) {
      return d.data.every(function (v) { return !v; });
    }));
    if (!window.Chart) return;
    if (graficos[id]) graficos[id].destroy();
    config.options = Object.assign({ responsive: true, maintainAspectRatio: false }, config.options || {});
    graficos[id] = new Chart(document.getElementById(id), config);
  }

  function nombreMedico(d, username) {
    return (d.medicos && d.medicos[username]) || username || "Sin médico";
  }

  function turnos(d) {
    var semanas = d.turnos_por_semana;
    dibujar("g-turnos", {
      type: "bar",
      data: {
        labels: semanas.map(function (s) { return ddmm(s.semana); }),
        datasets: ESTADOS.map(function (e) {
          return { label: e.nombre, backgroundColor: e.color, data: semanas.map(function (s) { return s[e.clave]; }) };
        })
      },
      options: { scales: { x: { stacked: true, title: { display: true, text: "Semana del lunes" } },
                           y: { stacked: true, beginAtZero: true, ticks: { precision: 0 } } } }
    });
    tabla("d-turnos", "Turnos por semana, según su estado",
      ["Semana del lunes"].concat(ESTADOS.map(function (e) { return e.nombre; })),
      semanas.map(function (s) {
        return [ddmmaaaa(s.semana)].concat(ESTADOS.map(function (e) { return entero.format(s[e.clave]); }));
      }));
  }

  function consultas(d) {
    var meses = [];
    var porMedico = {};
    d.consultas_por_mes.forEach(function (f) {
      if (meses.indexOf(f.mes) === -1) meses.push(f.mes);
      (porMedico[f.medico] = porMedico[f.medico] || {})[f.mes] = f.cantidad;
    });
    if (!meses.length) meses = d.pacientes_nuevos_por_mes.map(function (f) { return f.mes; });
    var medicos = Object.keys(porMedico);
    dibujar("g-consultas", {
      type: "line",
      data: {
        labels: meses.map(mesCorto),
        datasets: medicos.map(function (m, i) {
          var color = PALETA[i % PALETA.length];
          return { label: nombreMedico(d, m), borderColor: color, backgroundColor: color,
                   data: meses.map(function (mes) { return porMedico[m][mes] || 0; }) };
        })
      },
      options: { scales: { y: { beginAtZero: true, ticks: { precision: 0 } } } }
    });
    tabla("d-consultas", "Consultas por mes", ["Mes", "Médico", "Consultas"],
      d.consultas_por_mes.map(function (f) {
        return [mesCorto(f.mes), nombreMedico(d, f.medico), entero.format(f.cantidad)];
      }));
  }

  function nuevos(d) {
    var filas = d.pacientes_nuevos_por_mes;
    dibujar("g-nuevos", {
      type: "bar",
      data: { labels: filas.map(function (f) { return mesCorto(f.mes); }),
              datasets: [{ label: "Pacientes nuevos", backgroundColor: PALETA[0],
                           data: filas.map(function (f) { return f.cantidad; }) }] },
      options: { plugins: { legend: { display: false } },
                 scales: { y: { beginAtZero: true, ticks: { precision: 0 } } } }
    });
    tabla("d-nuevos", "Pacientes nuevos por mes", ["Mes", "Pacientes nuevos"],
      filas.map(function (f) { return [mesCorto(f.mes), entero.format(f.cantidad)]; }));
  }

  // Booked against available slots: rows are hours, columns Monday to Saturday; each cell's
  // class (ocup-0 to ocup-5) shades it by how full it is.
  function ocupacion(d) {
    var celdas = {};
    var horas = [];
    d.ocupacion.forEach(function (f) {
      celdas[f.dia_semana + " " + f.hora] = f;
      if (horas.indexOf(f.hora) === -1) horas.push(f.hora);
    });
    var caja = document.getElementById("g-ocupacion");
    caja.textContent = "";
    var t = O.el("table", { "class": "estad-mapa" });
    t.appendChild(O.el("caption", {}, "Turnos reservados sobre disponibles, por día y hora"));
    var cabeza = O.el("tr");
    cabeza.appendChild(O.el("th", { scope: "col" }, "Hora"));
    for (var i = 1; i <= 6; i++) cabeza.appendChild(O.el("th", { scope: "col" }, DIAS[i]));
    t.appendChild(O.el("thead")).appendChild(cabeza);
    var cuerpo = t.appendChild(O.el("tbody"));
    horas.forEach(function (h) {
      var tr = O.el("tr");
      tr.appendChild(O.el("th", { scope: "row" }, h));
      for (var dia = 1; dia <= 6; dia++) {
        var c = celdas[dia + " " + h] || { reservados: 0, disponibles: 0 };
        var nivel = c.disponibles > 0 ? Math.min(5, Math.ceil(5 * c.reservados / c.disponibles)) : 0;
        tr.appendChild(O.el("td", { "class": "ocup-" + nivel }, c.reservados + " de " + c.disponibles));
      }
      cuerpo.appendChild(tr);
    });
    caja.appendChild(t);
    tabla("d-ocupacion", "Ocupación por día y hora", ["Día", "Hora", "Reservados", "Disponibles", "Ocupación"],
      d.ocupacion.map(function (f) {
        return [DIAS[f.dia_semana], f.hora, entero.format(f.reservados), entero.format(f.disponibles),
                f.disponibles ? porciento.format(f.reservados / f.disponibles) : "—"];
      }));
  }

  function obras(d) {
    var filas = d.obras_sociales;
    dibujar("g-obras", {
      type: "bar",
      data: { labels: filas.map(function (f) { return f.nombre; }),
              datasets: [{ label: "Pacientes", backgroundColor: PALETA[3],
                           data: filas.map(function (f) { return f.pacientes; }) }] },
      options: { indexAxis: "y", plugins: { legend: { display: false } },
                 scales: { x: { beginAtZero: true, ticks: { precision: 0 } } } }
    });
    tabla("d-obras", "Pacientes por obra social", ["Obra social", "Pacientes"],
      filas.map(function (f) { return [f.nombre, entero.format(f.pacientes)]; }));
  }

  // ---- loading -----------------------------------------------------------------------------

  function cargar() {
    var r = rango();
    if (!r.desde || !r.hasta) {
      estado.textContent = "Elija las dos fechas del rango.";
      return;
    }
    var este = ++pedido;
    estado.textContent = "Cargando las estadísticas…";
    document.querySelectorAll(".estad-csv").forEach(function (a) {
      a.href = datos.csv + "?" + parametros(r, { grafico: a.getAttribute("data-grafico") });
    });
    O.fetchJSON(datos.api + "?" + parametros(r)).then(function (res) {
      if (este !== pedido) return;  // a newer period is on its way
      if (!res.ok || !res.data) {
        estado.textContent = res.message || "No se pudieron cargar las estadísticas.";
        estado.classList.add("error");
        return;
      }
      var d = res.data;
      estado.classList.remove("error");
      estado.textContent = "Del " + ddmmaaaa(d.desde) + " al " + ddmmaaaa(d.hasta) +
        (d.medico ? " · " + nombreMedico(d, d.medico) : "") +
        " (comparado con el " + ddmmaaaa(d.anterior.desde) + " al " + ddmmaaaa(d.anterior.hasta) + ")";
      resumen(d.resumen);
      turnos(d);
      consultas(d);
      nuevos(d);
      ocupacion(d);
      obras(d);
      document.body.setAttribute("data-estadisticas", "listas");
    });
  }

  function mostrarRango() {
    var ver = periodo.value === "rango";
    document.getElementById("estad-rango").hidden = !ver;
    document.getElementById("estad-rango-hasta").hidden = !ver;
    if (ver && !desde.value) {
      var r = { desde: texto(new Date(dia(datos.hoy).getTime() - 29 * 86400000)), hasta: datos.hoy };
      desde.value = r.desde;
      hasta.value = r.hasta;
    }
  }

  document.querySelectorAll(".estad-ver").forEach(function (b) {
    b.addEventListener("click", function () {
      var caja = document.getElementById(b.getAttribute("aria-controls"));
      var abrir = caja.hidden;
      caja.hidden = !abrir;
      b.setAttribute("aria-expanded", abrir ? "true" : "false");
      b.textContent = abrir ? "Ocultar datos" : "Ver datos";
    });
  });
  periodo.addEventListener("change", function () {
    mostrarRango();
    if (periodo.value !== "rango") cargar();
  });
  if (medico) medico.addEventListener("change", cargar);
  form.addEventListener("submit", function (e) {
    e.preventDefault();
    cargar();
  });
  document.getElementById("estad-imprimir").addEventListener("click", function () { window.print(); });
  // Charts take the printed page's width, and back.
  function redimensionar() {
    Object.keys(graficos).forEach(function (k) { graficos[k].resize(); });
  }
  window.addEventListener("beforeprint", redimensionar);
  window.addEventListener("afterprint", redimensionar);

  mostrarRango();
  cargar();
})();
