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

  function urlRoot() {
    return document.body ? document.body.getAttribute("data-url-root") || "" : "";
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
      if (res.redirected && /\/iniciosesion/.test(res.url)) {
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

  window.Ostrevia = { fetchJSON: fetchJSON, pageData: pageData, showMessage: showMessage,
                      el: el, urlRoot: urlRoot, messages: MESSAGES };
})();
