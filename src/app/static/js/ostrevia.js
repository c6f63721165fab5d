// Small helpers shared by the pages. Pages build their content from data with textContent and
// setAttribute, never by pasting HTML.
(function () {
  "use strict";

  var MESSAGES = {
    413: "El archivo o el formulario es demasiado grande (máximo 16 MB).",
    429: "Demasiados intentos seguidos. Espere un minuto y vuelva a intentarlo.",
    500: "Ocurrió un error en el servidor. Intente nuevamente.",
    network: "No se pudo conectar con el servidor. Verifique la conexión e intente nuevamente.",
    session: "Su sesión terminó. Vuelva a iniciar sesión para continuar.",
    other: "El servidor respondió de forma inesperada. Intente nuevamente."
  };

  // Whether an answer came from the sign-in page (the page names its address in
  // data-url-inicio-sesion): a request that lost its session was redirected there.
  function esInicioSesion(url) {
    var inicio = document.body ? document.body.getAttribute("data-url-inicio-sesion") : null;
    if (!inicio) return false;
    try {
      return new URL(url, location.href).pathname === new URL(inicio, location.href).pathname;
    } catch (e) {
      return false;
    }
  }

  // Calls a JSON route. Resolves to {ok, status, data, message}: `data` is the JSON answer, and
  // `message` a Spanish text to show when the answer was not usable JSON.
  function fetchJSON(url, options) {
    var opts = options || {};
    opts.credentials = "same-origin";
    opts.headers = Object.assign({ "Accept": "application/json" }, opts.headers || {});
    if (opts.json !== undefined) {
      opts.body = JSON.stringify(opts.json);
      opts.headers["Content-Type"] = "application/json";
      delete opts.json;
    }
    return fetch(url, opts).then(function (res) {
      var type = res.headers.get("Content-Type") || "";
      if (res.redirected && esInicioSesion(res.url)) {
        return { ok: false, status: 401, data: null, message: MESSAGES.session };
      }
      if (type.indexOf("application/json") === -1) {
        return { ok: false, status: res.status, data: null,
                 message: MESSAGES[res.status] || MESSAGES.other };
      }
      return res.json().then(function (data) {
        var msg = data && typeof data.message === "string" ? data.message : "";
        return { ok: res.ok, status: res.status, data: data,
                 message: msg || (res.ok ? "" : (MESSAGES[res.status] || MESSAGES.other)) };
      }, function () {
        return { ok: false, status: res.status, data: null, message: MESSAGES.other };
      });
    }, function () {
      return { ok: false, status: 0, data: null, message: MESSAGES.network };
    });
  }

  // Data that a page hands to its script: <script type="application/json" id="...">.
  function pageData(id) {
    var el = document.getElementById(id);
    if (!el) return null;
    try { return JSON.parse(el.textContent); } catch (e) { return null; }
  }

  // Shows a message in the page's flash area, as the server's flashes look.
  function showMessage(text, category) {
    var main = document.querySelector("main.content");
    if (!main) return;
    var box = main.querySelector(".flashes");
    if (!box) {
      box = document.createElement("div");
      box.className = "flashes";
      box.setAttribute("role", "status");
      main.insertBefore(box, main.firstChild);
    }
    var item = document.createElement("div");
    item.className = "flash flash-" + (category || "info");
    item.textContent = text;
    box.appendChild(item);
  }

  function el(tag, attrs, text) {
    var node = document.createElement(tag);
    Object.keys(attrs || {}).forEach(function (k) { node.setAttribute(k, attrs[k]); });
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  // Percent-encoding as the server does it (web::percent_encode): every UTF-8 byte except
  // A-Z a-z 0-9 - . _ ~ and the characters of `safe` becomes %XX (capital hex digits).
  var encoder = window.TextEncoder ? new TextEncoder() : null;
  function percentEncode(text, safe) {
    var bytes = encoder.encode(String(text));
    var out = "";
    for (var i = 0; i < bytes.length; i++) {
      var b = bytes[i];
      var c = String.fromCharCode(b);
      if ((b >= 48 && b <= 57) || (b >= 65 && b <= 90) || (b >= 97 && b <= 122) || c === "-" || c === "." ||
          c === "_" || c === "~" || (b < 128 && safe && safe.indexOf(c) !== -1)) {
        out += c;
      } else {
        out += "%" + (b < 16 ? "0" : "") + b.toString(16).toUpperCase();
      }
    }
    return out;
  }

  // Pages hand their scripts every address in data-url-* attributes, made by the server's
  // url_for: an address with a part that the script knows only later carries "{nombre}" there
  // ("{nombre:path}" where the part may hold "/"), and this fills it in, encoded as the server
  // encodes it. Ostrevia.url(el.getAttribute("data-url-estado"), { turno_id: 7 }).
  function url(patron, valores) {
    return String(patron).replace(/\{([A-Za-z0-9_]+)(:path)?\}/g, function (todo, nombre, ruta) {
      if (!valores || !Object.prototype.hasOwnProperty.call(valores, nombre)) {
        throw new Error("Falta " + nombre + " para la dirección " + patron);
      }
      return percentEncode(valores[nombre], ruta ? "/" : "");
    });
  }

  // A query string from an object: "a=1&b=x%20y" (values as encodeURIComponent writes them).
  function query(params) {
    return Object.keys(params).map(function (k) {
      return encodeURIComponent(k) + "=" + encodeURIComponent(params[k]);
    }).join("&");
  }

  // Calendar days as the pages hand them over, YYYY-MM-DD, counted at noon so that no change of
  // the clock moves a day.
  function fechaDe(iso) {
    var p = String(iso).split("-").map(Number);
    return new Date(p[0], p[1] - 1, p[2], 12);
  }
  function isoDe(d) {
    return d.getFullYear() + "-" + String(d.getMonth() + 1).padStart(2, "0") + "-" +
      String(d.getDate()).padStart(2, "0");
  }
  function sumarDias(iso, dias) {
    var d = fechaDe(iso);
    d.setDate(d.getDate() + dias);
    return isoDe(d);
  }

  // A value as a page shows it: null and undefined as empty text.
  function texto(valor) { return valor === null || valor === undefined ? "" : String(valor); }
  // Without the white space around it that the server trims (space, tab, CR, LF, FF, VT).
  function recortar(valor) { return texto(valor).replace(/^[ \t\r\n\f\v]+|[ \t\r\n\f\v]+$/g, ""); }

  // The display filters of the templates: the first YYYY-MM-DD in a text as DD/MM/YYYY, and the
  // first HH:MM; a text without one is shown as it is.
  function fechaCorta(valor) {
    if (valor === null || valor === undefined) return "";
    var t = String(valor);
    var m = /([0-9]{4})-([0-9]{2})-([0-9]{2})/.exec(t);
    return m ? m[3] + "/" + m[2] + "/" + m[1] : t;
  }
  function horaCorta(valor) {
    if (valor === null || valor === undefined) return "";
    var t = String(valor);
    var m = /[0-9]{2}:[0-9]{2}/.exec(t);
    return m ? m[0] : t;
  }

  // Drafts: a form marked data-borrador keeps what is typed in the browser (per user, form and
  // address), so that a session that ends before the form is sent loses nothing. The draft is
  // offered back the next time the form opens and dropped once the form was saved.
  var DRAFT_PREFIX = "ostrevia.borrador.";
  var DRAFT_SENT = "ostrevia.borrador.enviado";

  function storage(kind) {
    try { return window[kind]; } catch (e) { return null; }
  }

  function draftFields(form) {
    return Array.prototype.filter.call(form.elements, function (f) {
      return f.name && !f.disabled && ["password", "hidden", "file", "submit", "button"].indexOf(f.type) === -1;
    });
  }

  function readForm(form) {
    var values = {};
    draftFields(form).forEach(function (f) {
      values[f.name] = (f.type === "checkbox" || f.type === "radio") ? (f.checked ? f.value : "") : f.value;
    });
    return values;
  }

  function fillForm(form, values) {
    draftFields(form).forEach(function (f) {
      if (!Object.prototype.hasOwnProperty.call(values, f.name)) return;
      if (f.type === "checkbox" || f.type === "radio") f.checked = values[f.name] === f.value;
      else f.value = values[f.name];
    });
  }

  function sameValues(a, b) {
    return Object.keys(a).every(function (k) { return (b[k] || "") === (a[k] || ""); });
  }

  function initDrafts() {
    var local = storage("localStorage");
    var session = storage("sessionStorage");
    if (!local || !document.body) return;
    // A form sent from the previous page is saved when this page says so.
    var sent = session && session.getItem(DRAFT_SENT);
    if (sent) {
      session.removeItem(DRAFT_SENT);
      if (document.querySelector(".flash-success")) local.removeItem(sent);
    }
    var user = document.body.getAttribute("data-usuario");
    if (!user) return;
    document.querySelectorAll("form[data-borrador]").forEach(function (form) {
      var key = DRAFT_PREFIX + user + "." + form.getAttribute("data-borrador") + "." + location.pathname;
      var stored = null;
      try { stored = JSON.parse(local.getItem(key) || "null"); } catch (e) { stored = null; }
      if (stored && stored.valores && !sameValues(stored.valores, readForm(form))) {
        var aviso = el("div", { "class": "flash flash-warning borrador-aviso", "role": "status" });
        aviso.appendChild(el("span", {}, "Hay un borrador sin guardar de este formulario. "));
        var recuperar = el("button", { type: "button", "class": "btn btn-sm", "data-borrador-accion": "recuperar" },
                           "Recuperar borrador");
        var descartar = el("button", { type: "button", "class": "btn btn-sm", "data-borrador-accion": "descartar" },
                           "Descartar");
        aviso.appendChild(recuperar);
        aviso.appendChild(descartar);
        form.parentNode.insertBefore(aviso, form);
        recuperar.addEventListener("click", function () {
          fillForm(form, stored.valores);
          aviso.remove();
        });
        descartar.addEventListener("click", function () {
          local.removeItem(key);
          aviso.remove();
        });
      }
      var save = function () {
        try { local.setItem(key, JSON.stringify({ guardado: Date.now(), valores: readForm(form) })); } catch (e) {}
      };
      form.addEventListener("input", save);
      form.addEventListener("change", save);
      form.addEventListener("submit", function () {
        save();
        if (session) session.setItem(DRAFT_SENT, key);
      });
    });
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", initDrafts);
  else initDrafts();

  window.Ostrevia = { fetchJSON: fetchJSON, pageData: pageData, showMessage: showMessage,
                      el: el, url: url, query: query, messages: MESSAGES, percentEncode: percentEncode,
                      fechaDe: fechaDe, isoDe: isoDe, sumarDias: sumarDias, texto: texto, recortar: recortar,
                      fechaCorta: fechaCorta, horaCorta: horaCorta };
})();
