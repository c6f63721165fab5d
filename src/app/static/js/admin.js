// Administration pages: the update notice (asked in the background after the page is shown),
// the role-dependent fields of the new-user form, and confirmation of destructive forms.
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

  document.addEventListener("DOMContentLoaded", function () {
    updateNotice();
    roleFields();
    confirmations();
  });
})();
