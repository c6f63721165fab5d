// The doctor's pages: the patient lists (drawn in the page, filtered as the user types), the
// patient chooser of the consultation form, study uploads and deletions, consultation deletion
// and confirmations. Everything is built with textContent and setAttribute.
(function () {
  "use strict";
  var O = window.Ostrevia;

  // Forms that ask before they are sent (archiving a patient), also those a list draws later.
  function initConfirmations() {
    document.addEventListener("submit", function (ev) {
      var form = ev.target;
      if (!form.matches || !form.matches("form[data-confirm]")) return;
      if (!window.confirm(form.getAttribute("data-confirm"))) ev.preventDefault();
    });
  }

  // A row of the patient lists, as the server draws the first ones (dashboard.html and
  // pacientes.html): name linked to the patient page, document, contact, last visit and, in the
  // patient list, the actions.
  function filaPaciente(tabla, conAcciones) {
    // The addresses come from the list's table (data-url-*), made by the server.
    function direccion(nombre, valor) { return O.url(tabla.getAttribute("data-url-" + nombre), { nombre: valor }); }
    return function (p) {
      var tr = O.el("tr");
      var nombre = O.texto(p.nombre);
      var celda = O.el("td");
      celda.appendChild(O.el("a", { href: direccion("paciente", nombre) }, nombre));
      tr.appendChild(celda);
      tr.appendChild(O.el("td", {}, p.nro_id));
      tr.appendChild(O.el("td", {}, p.contacto));
      tr.appendChild(O.el("td", {}, O.fechaCorta(p.ultima_consulta)));
      if (conAcciones) {
        var acciones = O.el("td", { "class": "col-acciones" });
        acciones.appendChild(O.el("a", { "class": "btn btn-small", href: direccion("editar", nombre) }, "Editar"));
        acciones.appendChild(document.createTextNode(" "));
        acciones.appendChild(O.el("a", { "class": "btn btn-small", href: direccion("historia", nombre) }, "Historia PDF"));
        acciones.appendChild(document.createTextNode(" "));
        var form = O.el("form", { "class": "inline", method: "post", action: direccion("archivar", nombre),
                                  "data-confirm": "¿Archivar a este paciente y descargar su historia completa?" });
        form.appendChild(O.el("button", { type: "submit", "class": "btn btn-small" }, "Archivar"));
        acciones.appendChild(form);
        tr.appendChild(acciones);
      }
      return tr;
    };
  }

  function initLista() {
    var tabla = document.getElementById("lista-pacientes");
    if (!tabla || !O.listas) return;
    var conAcciones = tabla.hasAttribute("data-acciones");
    var filtro = document.getElementById("filtro-pacientes");
    if (filtro) filtro.hidden = false;  // without scripts the box could not work
    O.listas.listaPacientes({
      tabla: tabla,
      datos: "lista-pacientes-datos",
      columnas: conAcciones ? 5 : 4,
      dibujar: filaPaciente(tabla, conAcciones),
      entrada: document.getElementById("buscar-paciente"),
      estado: document.getElementById("busqueda-estado")
    });
  }

  var PERSONALES = ["nro_id", "fecha_nac", "sexo", "nacionalidad", "contacto", "email", "direccion",
                    "contacto_familiar", "profesion", "obra_social", "num_afiliado"];

  function initConsultaForm() {
    var data = O.pageData("datos-consulta-form");
    var chooser = document.getElementById("selector-paciente");
    if (!data || !chooser) return;
    function fill(nombre) {
      if (!nombre) return;
      var url = data.api_datos.replace("__NOMBRE__", encodeURIComponent(nombre));
      O.fetchJSON(url).then(function (r) {
        if (!r.ok || !r.data) {
          O.showMessage(r.message || "No se pudieron cargar los datos del paciente.", "danger");
          return;
        }
        if (!r.data.found) return;
        document.getElementById("nombre").value = r.data.nombre || nombre;
        PERSONALES.forEach(function (k) {
          var field = document.getElementById(k);
          if (!field) return;
          var v = O.texto(r.data[k]);
          if (field.tagName === "SELECT" && v && !Array.prototype.some.call(field.options, function (o) { return o.value === v; })) {
            field.appendChild(O.el("option", { value: v }, v));
          }
          field.value = v;
        });
      });
    }
    chooser.addEventListener("change", function () {
      if (chooser.value) fill(chooser.value);
      else document.getElementById("nombre").value = "";
    });
    if (data.nombre_paciente) {
      chooser.value = data.nombre_paciente;
      fill(data.nombre_paciente);
    }
  }

  function initConsultaDetalle() {
    var data = O.pageData("datos-consulta");
    if (!data) return;
    var list = document.getElementById("lista-estudios");
    var none = document.getElementById("sin-estudios");

    function bindDelete(button) {
      button.addEventListener("click", function () {
        if (!window.confirm("¿Quitar este estudio de la consulta? El archivo se borrará.")) return;
        button.disabled = true;
        O.fetchJSON(button.getAttribute("data-eliminar-estudio"), { method: "POST" }).then(function (r) {
          button.disabled = false;
          if (!r.ok || !r.data || !r.data.success) {
            O.showMessage(r.message || "No se pudo quitar el estudio.", "danger");
            return;
          }
          button.parentNode.remove();
          none.hidden = list.children.length !== 0;
          O.showMessage(r.data.message, "success");
        });
      });
    }
    list.querySelectorAll("button[data-eliminar-estudio]").forEach(bindDelete);

    var form = document.getElementById("form-estudio");
    form.addEventListener("submit", function (ev) {
      ev.preventDefault();
      var input = document.getElementById("archivo");
      if (!input.files.length) {
        O.showMessage("Elija un archivo para subir.", "warning");
        return;
      }
      var body = new FormData();
      body.append("archivo", input.files[0]);
      var button = form.querySelector("button");
      button.disabled = true;
      O.fetchJSON(data.subir_url, { method: "POST", body: body }).then(function (r) {
        button.disabled = false;
        if (!r.ok || !r.data || !r.data.success) {
          O.showMessage(r.message || "No se pudo subir el archivo.", "danger");
          return;
        }
        var name = r.data.filename;
        var li = O.el("li");
        li.appendChild(O.el("a", { href: O.url(data.estudio_url, { filename: name }), target: "_blank", rel: "noopener" }, name));
        li.appendChild(document.createTextNode(" "));
        var del = O.el("button", { type: "button", "class": "btn btn-small",
                                   "data-eliminar-estudio": O.url(data.eliminar_estudio_url, { filename: name }) }, "Quitar");
        li.appendChild(del);
        bindDelete(del);
        list.appendChild(li);
        none.hidden = true;
        input.value = "";
        O.showMessage(r.data.message, "success");
      });
    });

    var delButton = document.getElementById("eliminar-consulta");
    delButton.addEventListener("click", function () {
      if (!window.confirm("¿Eliminar esta consulta? Esta acción no se puede deshacer.")) return;
      delButton.disabled = true;
      O.fetchJSON(data.eliminar_url, { method: "POST" }).then(function (r) {
        delButton.disabled = false;
        if (r.ok && r.data && r.data.success && r.data.redirect) {
          window.location.assign(r.data.redirect);
          return;
        }
        O.showMessage(r.message || "No se pudo eliminar la consulta.", "danger");
      });
    });
  }

  document.addEventListener("DOMContentLoaded", function () {
    initConfirmations();
    initLista();
    initConsultaForm();
    initConsultaDetalle();
  });
})();
