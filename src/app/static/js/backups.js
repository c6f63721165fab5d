// Backup page. With scripts, "Backup ahora" and each "Restaurar" start a job and the page follows
// it about once a second: a progress bar per step (each database, the upload), its messages and,
// at the end, the same texts the form posts flash, and the lists of backups and jobs drawn again
// from their JSON. A job that is running when the page opens (started here, elsewhere or by the
// automatic backup) is followed the same way. Without scripts the forms post and wait as before.
// Every address comes from the page (data-url-* of #trabajo-actual).
(function () {
  "use strict";

  var ESTADOS = {
    en_curso: "en curso", terminado: "terminado", con_avisos: "terminado con avisos",
    fallido: "fallido", interrumpido: "interrumpido"
  };
  var TIPOS = { backup: "Backup", restaurar: "Restauración" };

  var O, panel, button, following = null, timer = null;

  function direccion(nombre, valores) { return O.url(panel.getAttribute("data-url-" + nombre), valores); }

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

  // A list's rows drawn again, as admin_backups.html draws them; an empty list shows the table's
  // data-vacio text.
  function drawRows(id, rows, drawRow) {
    var table = document.getElementById(id);
    if (!table) return;
    var body = table.tBodies[0];
    if (rows.length === 0) {
      var tr = O.el("tr");
      tr.appendChild(O.el("td", { colspan: "5", "class": "muted" }, table.getAttribute("data-vacio")));
      body.replaceChildren(tr);
      return;
    }
    body.replaceChildren.apply(body, rows.map(drawRow));
  }

  function backupRow(b) {
    var tr = O.el("tr");
    tr.appendChild(O.el("td", {}, b.label));
    var file = O.el("td");
    file.appendChild(O.el("span", { "class": "tag" }, b.filename));
    tr.appendChild(file);
    tr.appendChild(O.el("td", {}, b.date));
    tr.appendChild(O.el("td", {}, b.size_legible));
    var actions = O.el("td", { "class": "col-acciones" });
    var form = O.el("form", { method: "post", action: b.url_restaurar, "class": "inline-form",
                              "data-confirmar": b.confirmar });
    form.appendChild(O.el("button", { "class": "btn btn-small btn-danger", type: "submit" }, "Restaurar"));
    // The new restore forms ask before restoring, as admin.js makes the first ones ask.
    form.addEventListener("submit", function (ev) {
      if (!window.confirm(form.getAttribute("data-confirmar"))) ev.preventDefault();
    });
    actions.appendChild(form);
    tr.appendChild(actions);
    return tr;
  }

  function jobRow(t) {
    var tr = O.el("tr", { "data-id": t.id });
    [t.tipo_legible, t.iniciado_por, t.inicio, t.fin].forEach(function (v) { tr.appendChild(O.el("td", {}, v)); });
    var state = O.el("td");
    state.appendChild(O.el("span", { "class": "tag" }, t.estado_legible));
    tr.appendChild(state);
    return tr;
  }

  // The lists of backups and jobs as they are now (a new backup, a pre_restore copy).
  function refreshLists() {
    return O.fetchJSON(direccion("listas")).then(function (r) {
      if (!r.ok || !r.data || !Array.isArray(r.data.backups) || !Array.isArray(r.data.trabajos)) {
        O.showMessage(r.message || "No se pudieron actualizar las listas de copias y trabajos.", "warning");
        return;
      }
      drawRows("tabla-backups", r.data.backups, backupRow);
      drawRows("tabla-trabajos", r.data.trabajos, jobRow);
    });
  }

  function poll() {
    if (!following) return;
    O.fetchJSON(direccion("trabajo", { id: following })).then(function (r) {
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

  function start(nombre, body) {
    busy(true);
    var options = { method: "POST" };
    if (body) {
      options.body = new URLSearchParams(body);
    }
    O.fetchJSON(direccion(nombre), options).then(function (r) {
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
      start("backup");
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
      start("restaurar", { filename: name.textContent });
    });

    if (panel.getAttribute("data-id")) follow(panel.getAttribute("data-id"));
  });
})();
