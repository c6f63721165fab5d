// "Mi cuenta": the recovery codes shown once are downloaded as a text file made here from the
// codes on the page (no route serves them again), or printed.
(function () {
  "use strict";
  var descargar = document.getElementById("descargar-codigos");
  var imprimir = document.getElementById("imprimir-codigos");
  function codigos() {
    var out = [];
    document.querySelectorAll("#lista-codigos code").forEach(function (c) {
      out.push(c.textContent.trim());
    });
    return out;
  }
  if (descargar) {
    descargar.addEventListener("click", function () {
      var texto = "Ostrevia: códigos de recuperación de la verificación en dos pasos\n" +
        "Cuenta: " + (descargar.getAttribute("data-cuenta") || "") + "\n" +
        "Cada código sirve una sola vez.\n\n" + codigos().join("\n") + "\n";
      // A type the window cannot show, so that the desktop window saves it as a download.
      var blob = new Blob([texto], { type: "application/octet-stream" });
      var url = URL.createObjectURL(blob);
      var a = document.createElement("a");
      a.href = url;
      a.download = "ostrevia-codigos-recuperacion.txt";
      document.body.appendChild(a);
      a.click();
      document.body.removeChild(a);
      setTimeout(function () { URL.revokeObjectURL(url); }, 10000);
    });
  }
  if (imprimir) {
    imprimir.addEventListener("click", function () { window.print(); });
  }
})();
