import assert from "node:assert/strict";
import { test } from "node:test";
import { useApp } from "./support.mjs";

const app = useApp();

test("el administrador hace una copia, la ve en la lista y la restaura con confirmación", async () => {
  app.run("paciente", "Ana Copia", "doc@x.test", "30111222", "4444", "ana@x.test");
  const page = await app.pageAs("admin@x.test", "admin");
  await page.goto(app.server.url + "/admin/backups");
  await page.locator("td", { hasText: "Todavía no hay copias de seguridad." }).waitFor();

  // "Backup ahora" shows that it is working until the answer arrives (the submission is held
  // back here by a listener of the test, which runs after the page's own).
  const button = page.locator("#form-backup-ahora button");
  await page.evaluate(() => document.getElementById("form-backup-ahora")
    .addEventListener("submit", (ev) => ev.preventDefault()));
  await button.click();
  await page.waitForFunction(() => document.querySelector("#form-backup-ahora button").disabled);
  assert.equal(await button.textContent(), "Haciendo la copia…");
  assert.equal(await button.getAttribute("aria-busy"), "true");

  await page.reload();
  await Promise.all([page.waitForNavigation(), button.click()]);
  await page.locator(".flash-success", { hasText: /Backup completado: \d base\(s\) respaldada\(s\)\./ }).waitFor();
  const rows = page.locator("#tabla-backups tbody tr");
  const first = await rows.count();
  assert.ok(first >= 1);
  assert.match(await rows.first().textContent(), /Backup de la base de datos/);
  assert.match(await rows.first().textContent(), /\d{2}\/\d{2}\/\d{4} \d{2}:\d{2}/);
  assert.match(await rows.first().textContent(), /\d+,\d KB/);

  // Declining the confirmation sends nothing.
  let asked = "";
  page.once("dialog", (d) => { asked = d.message(); d.dismiss(); });
  await rows.first().locator("button", { hasText: "Restaurar" }).click();
  await page.waitForTimeout(300);
  assert.match(asked, /^¿Restaurar la copia /);
  assert.equal(await page.locator(".flash", { hasText: "restaurado" }).count(), 0);
  assert.equal(await rows.count(), first);

  // Accepting restores it and keeps the former contents as a pre_restore copy.
  page.once("dialog", (d) => d.accept());
  await Promise.all([page.waitForNavigation(), rows.first().locator("button", { hasText: "Restaurar" }).click()]);
  await page.locator(".flash-success", { hasText: "Backup restaurado exitosamente" }).waitFor();
  assert.equal(await rows.count(), first + 1);
  assert.match(await page.locator("#tabla-backups").textContent(), /pre_restore/);
});
