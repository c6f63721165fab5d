// The TV device page: each device's state (all devices asked at once; the server bounds each
// answer by its SSH time-out), its uptime and log in a dialog, and a confirmation before a
// device is deleted or its VPN reset.
(function () {
  "use strict";

  function setState(row, text, online) {
    var tag = row.querySelector(".estado-rpi");
    if (!tag) return;
    tag.textContent = text;
    tag.classList.toggle("online", online === true);
    tag.classList.toggle("offline", online === false);
  }

  function checkStates() {
    var rows = document.querySelectorAll("tr.fila-rpi");
    Array.prototype.forEach.call(rows, function (row) {
      if (!row.querySelector(".boton-info")) return;  // no VPN address: nothing to ask
      Ostrevia.fetchJSON(row.getAttribute("data-ping-url")).then(function (r) {
        if (r.ok && r.data && r.data.status === "online") {
          setState(row, "En línea", true);
        } else if (r.ok) {
          setState(row, "Sin conexión", false);
        } else {
          setState(row, r.message || "Sin conexión", false);
        }
      });
    });
  }

  function showInfo(row) {
    var dialog = document.getElementById("dialogo-info");
    var uptime = document.getElementById("info-uptime");
    var logs = document.getElementById("info-logs");
    uptime.textContent = "Consultando…";
    logs.textContent = "";
    dialog.showModal();
    Ostrevia.fetchJSON(row.getAttribute("data-info-url")).then(function (r) {
      var data = r.data && r.data.data;
      if (data) {
        uptime.textContent = data.uptime;
        logs.textContent = data.logs;
      } else {
        uptime.textContent = "Error";
        logs.textContent = (r.data && r.data.message) || r.message;
      }
    });
  }

  function confirmBefore(selector, question) {
    Array.prototype.forEach.call(document.querySelectorAll(selector), function (form) {
      form.addEventListener("submit", function (ev) {
        if (!window.confirm(question)) ev.preventDefault();
      });
    });
  }

  document.addEventListener("DOMContentLoaded", function () {
    checkStates();
    document.addEventListener("click", function (ev) {
      var button = ev.target.closest(".boton-info");
      if (button) showInfo(button.closest("tr.fila-rpi"));
    });
    var close = document.getElementById("info-cerrar");
    if (close) close.addEventListener("click", function () { document.getElementById("dialogo-info").close(); });
    confirmBefore(".form-eliminar-rpi", "¿Eliminar este televisor? Su token dejará de abrir la pantalla.");
    confirmBefore(".form-restablecer-vpn", "¿Restablecer la VPN de este televisor? Sale de la VPN y se borra su " +
      "contraseña SSH guardada; para volver a conectarlo hace falta un código de alta nuevo.");
  });
})();
