// Long lists drawn by the page. The rows arrive as compact JSON ({campos, filas}), and only the
// rows near the screen are in the document: two filler rows stand for the others, so a list of
// any length costs the browser the same few dozen rows (virtual scrolling over the page's own
// scroll). Row heights are measured as rows are drawn; rows not yet drawn count as the average.
// Also the patient filter, which follows the rule of the server's patient search.
(function () {
  "use strict";

  var O = window.Ostrevia;
  if (!O) return;

  var MARGEN = 800;  // pixels drawn beyond the screen, above and below

  // {campos: [...], filas: [[...], ...]} -> [{campo: valor, ...}, ...]
  function objetos(datos) {
    var campos = datos && Array.isArray(datos.campos) ? datos.campos : [];
    var filas = datos && Array.isArray(datos.filas) ? datos.filas : [];
    return filas.map(function (f) {
      var o = {};
      for (var i = 0; i < campos.length; i++) o[campos[i]] = f[i];
      return o;
    });
  }

  function relleno(columnas) {
    var tr = O.el("tr", { "class": "relleno", "aria-hidden": "true" });
    var td = O.el("td", { colspan: String(columnas) });
    tr.appendChild(td);
    return tr;
  }

  // A table whose body shows `items`, drawing each with opciones.dibujar(item, indice) -> <tr>.
  // opciones.columnas: the number of columns; opciones.vacio: the text of an empty list.
  function ListaVirtual(tabla, opciones) {
    this.tabla = tabla;
    this.tbody = tabla.tBodies[0];
    this.dibujar = opciones.dibujar;
    this.columnas = opciones.columnas;
    this.vacio = opciones.vacio || "";
    this.items = null;
    this.alturas = [];
    this.medidas = [];
    this.pos = [0];
    this.estimada = 40;
    this.sumaMedidas = 0;
    this.cuentaMedidas = 0;
    this.desde = -1;
    this.hasta = -1;
    this.filas = {};  // index -> the row drawn for it
    this.pedido = false;
    this.forzar = false;
    this.arriba = relleno(this.columnas);
    this.abajo = relleno(this.columnas);
    var self = this;
    window.addEventListener("scroll", function () { self.programar(false); }, { passive: true });
    window.addEventListener("resize", function () { self.programar(true); });
    // Also when the table is shown again (hidden, nothing was drawn). Not forced: a table whose
    // width follows its rows would otherwise redraw itself for ever.
    if (window.ResizeObserver) {
      new ResizeObserver(function () { self.programar(false); }).observe(tabla);
    }
  }

  // Replaces the list (the server's first rows included) by `items`.
  ListaVirtual.prototype.poner = function (items) {
    this.items = items;
    this.alturas = new Array(items.length).fill(this.estimada);
    this.medidas = new Array(items.length).fill(false);
    this.recalcular();
    this.tbody.textContent = "";
    this.filas = {};
    this.desde = this.hasta = -1;
    this.dibujarVentana(true);
  };

  // Removes one item (by its index) and draws again.
  ListaVirtual.prototype.quitar = function (indice) {
    if (!this.items || indice < 0 || indice >= this.items.length) return;
    this.items.splice(indice, 1);
    if (this.medidas[indice]) {
      this.sumaMedidas -= this.alturas[indice];
      this.cuentaMedidas -= 1;
    }
    this.alturas.splice(indice, 1);
    this.medidas.splice(indice, 1);
    this.recalcular();
    this.programar(true);
  };

  ListaVirtual.prototype.recalcular = function () {
    var n = this.alturas.length;
    var pos = new Array(n + 1);
    pos[0] = 0;
    for (var i = 0; i < n; i++) pos[i + 1] = pos[i] + this.alturas[i];
    this.pos = pos;
  };

  // The index of the row at `y` pixels from the top of the list.
  ListaVirtual.prototype.indiceEn = function (y) {
    var lo = 0;
    var hi = this.alturas.length - 1;
    if (hi < 0) return 0;
    while (lo < hi) {
      var mid = (lo + hi + 1) >> 1;
      if (this.pos[mid] <= y) lo = mid; else hi = mid - 1;
    }
    return lo;
  };

  ListaVirtual.prototype.programar = function (forzar) {
    if (forzar) this.forzar = true;
    if (this.pedido || !this.items) return;
    this.pedido = true;
    var self = this;
    window.requestAnimationFrame(function () {
      self.pedido = false;
      var f = self.forzar;
      self.forzar = false;
      self.dibujarVentana(f);
    });
  };

  ListaVirtual.prototype.dibujarVentana = function (forzar) {
    var items = this.items;
    if (!items || this.tabla.getClientRects().length === 0) return;  // hidden: drawn when shown
    var tbody = this.tbody;
    if (items.length === 0) {
      tbody.textContent = "";
      this.filas = {};
      var tr = O.el("tr", { "class": "lista-vacia" });
      tr.appendChild(O.el("td", { colspan: String(this.columnas), "class": "muted" }, this.vacio));
      tbody.appendChild(tr);
      this.desde = this.hasta = -1;
      return;
    }
    if (this.arriba.parentNode !== tbody) {
      tbody.textContent = "";
      this.filas = {};
      tbody.appendChild(this.arriba);
      tbody.appendChild(this.abajo);
    }
    var inicio = -this.arriba.getBoundingClientRect().top;  // list offset at the top of the screen
    // The row at the top of the screen, and where the list placed it before this drawing.
    var ancla = this.indiceEn(Math.max(0, inicio));
    var anclaAntes = this.pos[ancla];
    var desde = this.indiceEn(Math.max(0, inicio - MARGEN));
    var hasta = Math.min(items.length, this.indiceEn(inicio + window.innerHeight + MARGEN) + 1);
    if (!forzar && desde === this.desde && hasta === this.hasta) return;
    this.desde = desde;
    this.hasta = hasta;

    // Rows still in view stay as they are (a row being clicked is not replaced under the
    // pointer); the others go, and the missing ones are drawn in place. Forced: all anew.
    var quedan = {};
    var viejas = this.filas;
    Object.keys(viejas).forEach(function (k) {
      var i = Number(k);
      if (forzar || i < desde || i >= hasta) tbody.removeChild(viejas[k]);
      else quedan[i] = viejas[k];
    });
    var nuevas = [];
    var ref = this.arriba.nextSibling;
    for (var i = desde; i < hasta; i++) {
      if (quedan[i]) {
        ref = quedan[i].nextSibling;
        continue;
      }
      var fila = this.dibujar(items[i], i);
      tbody.insertBefore(fila, ref);
      quedan[i] = fila;
      nuevas.push(i);
    }
    this.filas = quedan;

    // Measure what was drawn; when heights differ from what was assumed, the fillers and
    // (once) the window follow.
    var cambio = false;
    for (var k = 0; k < nuevas.length; k++) {
      var j = nuevas[k];
      var h = quedan[j].getBoundingClientRect().height;
      if (!this.medidas[j]) {
        this.medidas[j] = true;
        this.sumaMedidas += h;
        this.cuentaMedidas += 1;
        cambio = cambio || Math.abs(h - this.alturas[j]) > 0.5;
        this.alturas[j] = h;
      } else if (Math.abs(h - this.alturas[j]) > 0.5) {
        this.sumaMedidas += h - this.alturas[j];
        this.alturas[j] = h;
        cambio = true;
      }
    }
    if (cambio) {
      var media = this.sumaMedidas / Math.max(1, this.cuentaMedidas);
      if (Math.abs(media - this.estimada) > 0.5) {
        this.estimada = media;
        for (var m = 0; m < this.alturas.length; m++) if (!this.medidas[m]) this.alturas[m] = media;
      }
      this.recalcular();
    }
    this.arriba.firstChild.style.height = this.pos[desde] + "px";
    this.abajo.firstChild.style.height = (this.pos[items.length] - this.pos[hasta]) + "px";
    // Rows measured above the screen moved the row at its top: the page scrolls by as much, so
    // the list stays still under the reader (and under the pointer about to click a row). The
    // browser's own scroll anchoring is off for these tables (ostrevia.css): it would add its own.
    var corrimiento = this.pos[ancla] - anclaAntes;
    if (cambio && inicio > 0 && Math.abs(corrimiento) > 0.5) window.scrollBy(0, corrimiento);
    if (cambio) this.programar(false);
  };

  // ---- the patient filter ---------------------------------------------------------------------

  // White space as the server trims it.
  function minusculasAscii(texto) {
    return texto.replace(/[A-Z]+/g, function (s) { return s.toLowerCase(); });
  }

  // A LIKE pattern as a regular expression: "%" any run of characters, "_" any one character,
  // everything else itself (there is no escape character).
  function patron(texto, alPrincipio) {
    var cuerpo = "";
    Array.from(texto).forEach(function (c) {
      if (c === "%") cuerpo += ".*";
      else if (c === "_") cuerpo += ".";
      else cuerpo += c.replace(/[\\^$.*+?()[\]{}|\/]/g, "\\$&");
    });
    return new RegExp((alPrincipio ? "^" : "") + cuerpo, "su");
  }

  var CAMPOS_BUSQUEDA = ["nombre", "nro_id", "contacto", "email"];

  // The patients of `items` (in list order: by name) that the server's patient search finds for
  // `q`: "contains" on the name, document, telephone or e-mail; ranked by the first of those that
  // "starts with" it, then by the list's order. `distingue`: whether capitals and small letters
  // differ (PostgreSQL); otherwise only A to Z are folded (SQLite). Null for an empty text: the
  // whole list.
  function filtrarPacientes(items, q, distingue) {
    var texto = O.recortar(q);
    if (!texto) return null;
    if (!distingue) texto = minusculasAscii(texto);
    var contiene = patron(texto, false);
    var empieza = patron(texto, true);
    var clave = distingue ? "_b" : "_bi";
    var porRango = [[], [], [], [], []];
    for (var i = 0; i < items.length; i++) {
      var p = items[i];
      var valores = p[clave];
      if (!valores) {
        valores = CAMPOS_BUSQUEDA.map(function (c) {
          var v = p[c];
          if (v === null || v === undefined) return null;
          v = String(v);
          return distingue ? v : minusculasAscii(v);
        });
        Object.defineProperty(p, clave, { value: valores, enumerable: false });
      }
      var alguno = false;
      for (var k = 0; k < 4 && !alguno; k++) alguno = valores[k] !== null && contiene.test(valores[k]);
      if (!alguno) continue;
      var rango = 4;
      for (var r = 0; r < 4; r++) {
        if (valores[r] !== null && empieza.test(valores[r])) {
          rango = r;
          break;
        }
      }
      porRango[rango].push(p);
    }
    return [].concat(porRango[0], porRango[1], porRango[2], porRango[3], porRango[4]);
  }

  // A patient list: the server drew the first rows; the whole list comes from the page's JSON
  // route (opciones.datos: the id of the page data with `url`), and opciones.entrada (a search
  // box) narrows it as the user types. opciones.alCargar(total) runs once the list is in.
  function listaPacientes(opciones) {
    var datos = O.pageData(opciones.datos);
    var tabla = opciones.tabla;
    if (!datos || !tabla) return null;
    var lista = new ListaVirtual(tabla, {
      dibujar: opciones.dibujar,
      columnas: opciones.columnas,
      vacio: tabla.getAttribute("data-vacio") || ""
    });
    var todos = null;
    var distingue = !!datos.distingue_mayusculas;
    var entrada = opciones.entrada;
    var estado = opciones.estado;
    var ultimo = null;

    function aplicar(tecleado) {
      if (!todos) return;
      var q = entrada ? entrada.value : "";
      if (q === ultimo) return;
      ultimo = q;
      var filtrados = filtrarPacientes(todos, q, distingue);
      lista.vacio = filtrados ? "No se encontraron pacientes." : (tabla.getAttribute("data-vacio") || "");
      lista.poner(filtrados || todos.slice());
      // A shorter list would leave the screen below it: the results are shown from the top.
      if (tecleado === true && tabla.getBoundingClientRect().top < 0) tabla.scrollIntoView({ block: "start" });
      if (estado) {
        estado.textContent = filtrados ? (filtrados.length === 1 ? "1 paciente encontrado" : filtrados.length + " pacientes encontrados")
                                       : "";
      }
    }

    if (entrada) entrada.addEventListener("input", function () { aplicar(true); });
    O.fetchJSON(datos.url).then(function (r) {
      if (!r.ok || !r.data || !Array.isArray(r.data.filas)) {
        O.showMessage(r.message || "No se pudo cargar la lista completa de pacientes.", "danger");
        return;
      }
      todos = objetos(r.data);
      distingue = !!r.data.distingue_mayusculas;
      aplicar();
      if (window.performance && performance.mark) performance.mark("ostrevia-lista-completa");
      if (opciones.alCargar) opciones.alCargar(todos.length);
    });
    return lista;
  }

  O.listas = {
    objetos: objetos,
    ListaVirtual: ListaVirtual,
    filtrarPacientes: filtrarPacientes,
    listaPacientes: listaPacientes
  };
})();
