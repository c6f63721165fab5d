// The reminder template page: the preview follows the text as it is typed, rendered by the
// server with the same substitution the desk's reminders use.
(function () {
  "use strict";

  var O = window.Ostrevia;
  var texto = document.getElementById("plantilla");
  var vista = document.getElementById("vista-previa");
  if (!O || !texto || !vista) return;
  var url = texto.getAttribute("data-url-vista-previa");
  var espera = null;
  var pedido = 0;

  function actualizar() {
    var este = ++pedido;
    O.fetchJSON(url, { method: "POST", body: new URLSearchParams({ plantilla: texto.value }) }).then(function (r) {
      if (este !== pedido) return;  // a newer text is on its way
      if (r.ok && r.data && typeof r.data.vista_previa === "string") {
        vista.textContent = r.data.vista_previa;
        vista.classList.remove("error");
      } else {
        vista.textContent = r.message || "No se pudo generar la vista previa.";
        vista.classList.add("error");
      }
    });
  }

  texto.addEventListener("input", function () {
    clearTimeout(espera);
    espera = setTimeout(actualizar, 300);
  });
})();
