// Backup page. With scripts, "Backup ahora" and each "Restaurar" start a job
// (POST /admin/api/trabajos/backup or .../restaurar) and the page follows it about once a second
// (GET /admin/api/trabajos/{id}): a progress bar per step (each database, the upload), its
// messages and, at the end, the same texts the form posts flash. A job that is running when the
// page opens (started here, elsewhere or by the automatic backup) is followed the same way.
// Without scripts the forms post and wait as before.
(function () {
  "use strict";

  var ESTADOS = {
    en_curso: "en curso", terminado: "terminado", con_avisos: "terminado con avisos",
    fallido: "fallido", interrumpido: "interrumpido"
  };
  var TIPOS = { backup: "Backup", restaurar: "Restauración" };

  var O, panel, button, following = null, timer = null;

  function api(path) { return O.urlRoot() + "/admin/api/trabajos" + path; }

  function busy(on) {
    if (!button) return;
    button.disabled = on;
    if (on) {
      button.setAttribute("aria-busy", "true");
      button.textContent = button.getAttribute("data-trabajando");
    } else {
      button.removeAttribute("aria-busy");
      button.textContent = "Backup ahora";
    }
  }

  function stepRow(paso) {
    var row = O.el("div", { "class": "trabajo-paso" });
    var label = O.el("label", {}, paso.nombre);
    var bar = O.el("progress", { "data-paso": paso.nombre });
    if (paso.total !== null && paso.total > 0) {
      bar.setAttribute("max", String(paso.total));
      bar.setAttribute("value", String(Math.min(paso.hechos, paso.total)));
    }
    label.appendChild(bar);
    row.appendChild(label);
    return row;
  }

  function render(job) {
    panel.hidden = false;
    panel.setAttribute("data-estado", job.estado);
    panel.querySelector(".trabajo-titulo").textContent =
      (TIPOS[job.tipo] || job.tipo) + ": " + (ESTADOS[job.estado] || job.estado);
    var pasos = panel.querySelector(".trabajo-pasos");
    pasos.replaceChildren.apply(pasos, (job.pasos || []).map(stepRow));
    var mensajes = panel.querySelector(".trabajo-mensajes");
    mensajes.replaceChildren.apply(mensajes, (job.mensajes || []).map(function (m) {
      return O.el("li", {}, m);
    }));
    var resultado = panel.querySelector(".trabajo-resultado");
    resultado.replaceChildren.apply(resultado, (job.resultado || []).map(function (r) {
      return O.el("div", { "class": "flash flash-" + r.categoria }, r.texto);
    }));
  }

  // The lists of backups and jobs as the server draws them now (a new backup, a pre_restore copy).
  function refreshLists() {
    return fetch(window.location.href, { credentials: "same-origin" }).then(function (res) {
      return res.ok ? res.text() : null;
    }).then(function (html) {
      if (!html) return;
      var fresh = new DOMParser().parseFromString(html, "text/html");
      ["tabla-backups", "tabla-trabajos"].forEach(function (id) {
        var now = document.getElementById(id);
        var next = fresh.getElementById(id);
        if (now && next) now.replaceWith(document.importNode(next, true));
      });
      // The new restore forms ask before restoring, as admin.js makes the first ones ask.
      document.querySelectorAll("#tabla-backups form[data-confirmar]").forEach(function (f) {
        f.addEventListener("submit", function (ev) {
          if (!window.confirm(f.getAttribute("data-confirmar"))) ev.preventDefault();
        });
      });
    }, function () {});
  }

  function poll() {
    if (!following) return;
    O.fetchJSON(api("/" + encodeURIComponent(following))).then(function (r) {
      if (!r.ok) {
        O.showMessage(r.message, "danger");
        following = null;
        busy(false);
        return;
      }
      render(r.data);
      if (r.data.estado === "en_curso") {
        timer = window.setTimeout(poll, 1000);
      } else {
        following = null;
        busy(false);
        refreshLists();
      }
    });
  }

  function follow(id) {
    if (timer) window.clearTimeout(timer);
    following = id;
    busy(true);
    poll();
  }

  function start(path, body) {
    busy(true);
    var options = { method: "POST" };
    if (body) {
      options.body = new URLSearchParams(body);
    }
    O.fetchJSON(api(path), options).then(function (r) {
      if (!r.ok || !r.data || !r.data.id) {
        busy(false);
        O.showMessage(r.message || O.messages.other, "danger");
        return;
      }
      if (!r.data.nuevo) {
        O.showMessage("Ya había un backup o una restauración en curso: se muestra ese trabajo.",
                      "info");
      }
      follow(r.data.id);
    });
  }

  document.addEventListener("DOMContentLoaded", function () {
    O = window.Ostrevia;
    panel = document.getElementById("trabajo-actual");
    var form = document.getElementById("form-backup-ahora");
    if (!O || !panel || !form) return;
    button = form.querySelector("button[data-trabajando]");

    form.addEventListener("submit", function (ev) {
      ev.preventDefault();
      if (following) return;
      start("/backup");
    });
    // Restore forms (also those of a refreshed list): after the confirmation of admin.js, which
    // runs first and cancels the submission when declined.
    document.addEventListener("submit", function (ev) {
      var f = ev.target;
      if (ev.defaultPrevented || !f.matches || !f.matches("#tabla-backups form")) return;
      ev.preventDefault();
      if (following) return;
      var row = f.closest("tr");
      var name = row ? row.querySelector(".tag") : null;
      if (!name) return;
      start("/restaurar", { filename: name.textContent });
    });

    if (panel.getAttribute("data-id")) follow(panel.getAttribute("data-id"));
  });
})();
