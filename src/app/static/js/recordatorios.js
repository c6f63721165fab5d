// Appointment reminders in the page: the WhatsApp and e-mail links of a pending appointment,
// built from the row and the installation's template exactly as the server builds them
// (recordatorios::enlaces), and the link buttons and "recordado" marks the desk shows.
(function () {
  "use strict";

  var O = window.Ostrevia;
  if (!O) return;

  // {paciente}, {fecha}, {hora}, {medico}, {consultorio} and {clinica} replaced in one pass: any
  // other text in braces stays as typed, and values are never scanned for placeholders.
  function aplicarPlantilla(plantilla, datos) {
    var valores = {
      paciente: datos.paciente,
      fecha: O.fechaCorta(datos.fecha),
      hora: O.horaCorta(datos.hora),
      medico: datos.medico,
      consultorio: datos.consultorio,
      clinica: datos.clinica
    };
    var out = "";
    var i = 0;
    while (i < plantilla.length) {
      if (plantilla[i] === "{") {
        var cierre = plantilla.indexOf("}", i + 1);
        if (cierre !== -1) {
          var nombre = plantilla.slice(i + 1, cierre);
          if (Object.prototype.hasOwnProperty.call(valores, nombre)) {
            out += O.texto(valores[nombre]);
            i = cierre + 1;
            continue;
          }
        }
      }
      out += plantilla[i++];
    }
    return out;
  }

  // One e-mail address: one "@" with text on both sides, a dot inside the domain, and none of
  // white space, control characters or the characters that delimit mailto: parts.
  function correoValido(email) {
    var arroba = email.indexOf("@");
    if (arroba <= 0 || email.indexOf("@", arroba + 1) !== -1) return false;
    var dominio = email.slice(arroba + 1);
    if (!dominio || dominio.indexOf(".") === -1 || dominio[0] === "." || dominio[dominio.length - 1] === ".") return false;
    for (var i = 0; i < email.length; i++) {
      var c = email.charCodeAt(i);
      if (c <= 32 || c === 127 || "?&#%<>\"(),;:[]\\".indexOf(email[i]) !== -1) return false;
    }
    return true;
  }

  // The links of one appointment: datos = {paciente, fecha, hora, medico (display name),
  // consultorio, clinica, plantilla, numero (digits for WhatsApp) or numero_error, email}.
  // Gives {mensaje, whatsapp or null with whatsapp_error, correo or null with correo_error}.
  function enlaces(datos) {
    var mensaje = aplicarPlantilla(datos.plantilla, datos);
    var out = { mensaje: mensaje };
    if (datos.numero) {
      out.whatsapp = "https://wa.me/" + datos.numero + "?text=" + O.percentEncode(mensaje, "");
    } else {
      out.whatsapp = null;
      out.whatsapp_error = datos.numero_error || "";
    }
    var correo = O.recortar(datos.email);
    if (correoValido(correo)) {
      var asunto = "Recordatorio de turno" + (datos.clinica ? " - " + datos.clinica : "");
      out.correo = "mailto:" + O.percentEncode(correo, "@+") + "?subject=" + O.percentEncode(asunto, "") +
                   "&body=" + O.percentEncode(mensaje.replace(/(?<!\r)\n/g, "\r\n"), "");
    } else {
      out.correo = null;
      out.correo_error = correo ? "El correo electrónico «" + correo + "» no es válido."
                                : "El paciente no tiene correo electrónico cargado.";
    }
    return out;
  }

  // The two link buttons of an appointment with turno.recordatorio (disabled, with the reason,
  // when a link cannot be made).
  function botones(turno) {
    var r = turno.recordatorio;
    var span = O.el("span", { "class": "recordar" });
    if (!r) return span;
    [
      ["whatsapp", "Recordar por WhatsApp", "recordar-whatsapp"],
      ["correo", "Recordar por correo", "recordar-correo"]
    ].forEach(function (c) {
      var nodo;
      if (r[c[0]]) {
        nodo = O.el("a", { "class": "btn btn-sm " + c[2], href: r[c[0]], "data-recordatorio-id": String(turno.id) }, c[1]);
        if (c[0] === "whatsapp") {
          nodo.setAttribute("target", "_blank");
          nodo.setAttribute("rel", "noopener noreferrer");
        }
      } else {
        nodo = O.el("button", { type: "button", "class": "btn btn-sm " + c[2], title: r[c[0] + "_error"] || "" }, c[1]);
        nodo.disabled = true;
      }
      span.appendChild(nodo);
    });
    return span;
  }

  function textoRecordado(momento) {
    if (!momento) return "";
    var m = /^(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2})/.exec(momento);
    return "recordado " + (m ? m[3] + "/" + m[2] + "/" + m[1] + " " + m[4] + ":" + m[5] : momento);
  }

  function marcaRecordado(turno) {
    var nodo = O.el("small", { "class": "recordado muted", "data-recordado-id": String(turno.id) },
                    textoRecordado(turno.recordatorio_enviado));
    nodo.hidden = !turno.recordatorio_enviado;
    return nodo;
  }

  // Opening a reminder link is recorded; the link itself opens as usual. Marks on the page
  // follow, and an "ostrevia:recordado" event ({id, momento}) tells lists that keep their own data.
  document.addEventListener("click", function (e) {
    var enlace = e.target.closest && e.target.closest("a[data-recordatorio-id]");
    if (!enlace) return;
    var id = enlace.getAttribute("data-recordatorio-id");
    // The address comes from the page (data-url-recordatorio of the desk or of the reminder page).
    var direccion = document.querySelector("[data-url-recordatorio]");
    if (!direccion) return;
    O.fetchJSON(O.url(direccion.getAttribute("data-url-recordatorio"), { turno_id: id }), { method: "POST" }).then(function (r) {
      if (!r.ok || !r.data || !r.data.success) {
        O.showMessage(r.message || "No se pudo registrar el recordatorio.", "danger");
        return;
      }
      document.dispatchEvent(new CustomEvent("ostrevia:recordado", { detail: { id: id, momento: r.data.recordatorio_enviado } }));
      Array.prototype.forEach.call(document.querySelectorAll('[data-recordado-id="' + CSS.escape(id) + '"]'), function (n) {
        n.textContent = textoRecordado(r.data.recordatorio_enviado);
        n.hidden = false;
      });
    });
  });

  O.recordatorios = { enlaces: enlaces, botones: botones, marcaRecordado: marcaRecordado };
})();
