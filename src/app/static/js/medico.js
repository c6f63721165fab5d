// The doctor's pages: live patient search, the patient chooser of the consultation form, study
// uploads and deletions, consultation deletion and confirmations. Everything is built with
// textContent and setAttribute.
(function () {
  "use strict";
  var O = window.Ostrevia;

  function debounce(fn, ms) {
    var t = null;
    return function () {
      var args = arguments;
      clearTimeout(t);
      t = setTimeout(function () { fn.apply(null, args); }, ms);
    };
  }

  // Forms that ask before they are sent (archiving a patient).
  function initConfirmations() {
    document.querySelectorAll("form[data-confirm]").forEach(function (form) {
      form.addEventListener("submit", function (ev) {
        if (!window.confirm(form.getAttribute("data-confirm"))) ev.preventDefault();
      });
    });
  }

  function initSearch() {
    var input = document.getElementById("buscar-paciente");
    if (!input) return;
    var list = document.getElementById("resultados-busqueda");
    var empty = document.getElementById("busqueda-vacia");
    var latest = 0;
    var run = debounce(function () {
      var q = input.value.trim();
      var ticket = ++latest;
      if (!q) {
        list.hidden = true;
        empty.hidden = true;
        return;
      }
      O.fetchJSON(O.urlRoot() + "/api/pacientes/buscar?q=" + encodeURIComponent(q)).then(function (r) {
        if (ticket !== latest) return;
        list.textContent = "";
        if (!r.ok || !Array.isArray(r.data)) {
          O.showMessage(r.message || "No se pudo buscar.", "danger");
          return;
        }
        r.data.forEach(function (p) {
          var li = O.el("li");
          var a = O.el("a", { href: O.urlRoot() + "/paciente/" + encodeURIComponent(p.nombre) }, p.nombre);
          li.appendChild(a);
          var extra = [p.nro_id ? "DNI " + p.nro_id : "", p.contacto || "", p.email || ""]
            .filter(function (x) { return x; }).join(" · ");
          if (extra) li.appendChild(O.el("span", { "class": "muted small" }, extra));
          list.appendChild(li);
        });
        list.hidden = r.data.length === 0;
        empty.hidden = r.data.length !== 0;
      });
    }, 200);
    input.addEventListener("input", run);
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
          var v = r.data[k] === null || r.data[k] === undefined ? "" : String(r.data[k]);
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
        var base = data.estudios_url + encodeURIComponent(name);
        var li = O.el("li");
        li.appendChild(O.el("a", { href: base, target: "_blank", rel: "noopener" }, name));
        li.appendChild(document.createTextNode(" "));
        var del = O.el("button", { type: "button", "class": "btn btn-small", "data-eliminar-estudio": base + "/eliminar" }, "Quitar");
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
    initSearch();
    initConsultaForm();
    initConsultaDetalle();
  });
})();
