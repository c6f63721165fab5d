// Backup page: "Backup ahora" shows that it is working until the run ends (the page reloads
// with the result), and cannot be sent twice.
(function () {
  "use strict";
  document.addEventListener("DOMContentLoaded", function () {
    var form = document.getElementById("form-backup-ahora");
    if (!form) return;
    form.addEventListener("submit", function () {
      var button = form.querySelector("button[data-trabajando]");
      if (!button) return;
      // Disabled after the submission has started, so the form is still sent.
      window.setTimeout(function () {
        button.disabled = true;
        button.setAttribute("aria-busy", "true");
        button.textContent = button.getAttribute("data-trabajando");
      }, 0);
    });
  });
})();
