// An import's page: while the import runs, its progress is polled from the address the page
// names (importacion-datos.api) and shown in the bar; when it ends the page is loaded again to
// show the counts.
(function () {
  "use strict";
  var O = window.Ostrevia;
  var datos = O.pageData("importacion-datos");
  if (!datos || datos.estado !== "en_curso") return;
  var barra = document.getElementById("importacion-barra");
  var cuenta = document.getElementById("importacion-cuenta");
  var estado = document.getElementById("importacion-estado");
  document.getElementById("importacion-progreso").hidden = false;

  function consultar() {
    O.fetchJSON(datos.api).then(function (r) {
      if (!r.ok) {
        O.showMessage(r.message, "danger");
        setTimeout(consultar, 3000);
        return;
      }
      var v = r.data;
      barra.max = Math.max(v.total, 1);
      barra.value = v.procesadas;
      cuenta.textContent = v.procesadas + " de " + v.total;
      estado.textContent = v.estado;
      if (v.estado === "en_curso") {
        setTimeout(consultar, 500);
      } else {
        window.location.reload();
      }
    });
  }
  consultar();
})();
