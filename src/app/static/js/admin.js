// Administration pages: the update notice (asked in the background after the page is shown),
// the role-dependent fields of the new-user form, confirmation of destructive forms, and the
// dashboard's patient list (drawn in the page, filtered as the user types).
(function () {
  "use strict";

  function updateNotice() {
    var box = document.getElementById("aviso-actualizacion");
    if (!box) return;
    Ostrevia.fetchJSON(box.getAttribute("data-url")).then(function (r) {
      if (!r.ok || !r.data || r.data.hay_actualizacion !== true) return;
      box.querySelector("[data-campo=version]").textContent = r.data.version_nueva || "";
      var link = box.querySelector("[data-campo=url]");
      if (/^https?:\/\//.test(r.data.url || "")) link.setAttribute("href", r.data.url);
      box.hidden = false;
    });
  }

  function roleFields() {
    var form = document.getElementById("form-nuevo-usuario");
    if (!form) return;
    var select = form.querySelector("select[name=role]");
    function sync() {
      form.querySelectorAll("[data-rol]").forEach(function (el) {
        var show = el.getAttribute("data-rol") === select.value;
        el.hidden = !show;
        el.querySelectorAll("input, select").forEach(function (i) { i.disabled = !show; });
      });
    }
    select.addEventListener("change", sync);
    sync();
  }

  function confirmations() {
    document.querySelectorAll("form[data-confirmar]").forEach(function (f) {
      f.addEventListener("submit", function (ev) {
        if (!window.confirm(f.getAttribute("data-confirmar"))) ev.preventDefault();
      });
    });
  }

  function patientList() {
    var tabla = document.getElementById("lista-pacientes");
    if (!tabla || !Ostrevia.listas) return;
    var O = Ostrevia;
    var filtro = document.getElementById("filtro-pacientes");
    if (filtro) filtro.hidden = false;  // without scripts the box could not work
    O.listas.listaPacientes({
      tabla: tabla,
      datos: "lista-pacientes-datos",
      columnas: 4,
      dibujar: function (p) {
        var tr = O.el("tr");
        tr.appendChild(O.el("td", {}, p.nombre));
        tr.appendChild(O.el("td", {}, p.nro_id));
        tr.appendChild(O.el("td", {}, p.contacto));
        tr.appendChild(O.el("td", {}, O.fechaCorta(p.ultima_consulta)));
        return tr;
      },
      entrada: document.getElementById("buscar-paciente"),
      estado: document.getElementById("busqueda-estado"),
      alCargar: function (total) {
        var n = document.getElementById("total-pacientes");
        if (n) n.textContent = String(total);
      }
    });
  }

  document.addEventListener("DOMContentLoaded", function () {
    patientList();
    updateNotice();
    roleFields();
    confirmations();
  });
})();
