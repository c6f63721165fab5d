import assert from "node:assert/strict";
import { test } from "node:test";
import { useApp } from "./support.mjs";

const app = useApp();

test("el administrador hace una copia con su barra de progreso, la ve en la lista y la restaura con confirmación", async () => {
  app.run("paciente", "Ana Copia", "doc@x.test", "30111222", "4444", "ana@x.test");
  const page = await app.pageAs("admin@x.test", "admin");
  await page.goto(app.server.url + "/admin/backups");
  await page.locator("td", { hasText: "Todavía no hay copias de seguridad." }).waitFor();
  const panel = page.locator("#trabajo-actual");
  assert.equal(await panel.isHidden(), true);

  // What the page asks for while it follows the job.
  const pedidos = [];
  page.on("request", (r) => { if (r.method() === "GET") pedidos.push(new URL(r.url()).pathname); });
  await page.evaluate(() => { window.mismaPagina = true; });

  // "Backup ahora" starts a job and the page follows it: a bar per database, then the result.
  const button = page.locator("#form-backup-ahora button");
  await button.click();
  await page.locator("#trabajo-actual[data-estado]").waitFor();
  await page.locator("#trabajo-actual[data-estado='terminado']").waitFor();
  const bars = panel.locator("progress");
  const names = await bars.evaluateAll((all) => all.map((b) => b.getAttribute("data-paso")));
  assert.ok(names.includes("tenant_default.db"), names.join(", "));
  assert.ok(names.includes("users.db"), names.join(", "));
  for (const bar of await bars.all()) {
    const max = Number(await bar.getAttribute("max"));
    assert.ok(max > 0);
    assert.equal(Number(await bar.getAttribute("value")), max);
  }
  assert.match(await panel.locator(".trabajo-titulo").textContent(), /^Backup: terminado$/);
  await panel.locator(".flash-success", { hasText: /Backup completado: \d base\(s\) respaldada\(s\)\./ }).waitFor();
  assert.equal(await button.isDisabled(), false);

  // The lists are drawn again without leaving the page: the new backups and the finished job.
  const rows = page.locator("#tabla-backups tbody tr");
  await page.locator("#tabla-backups td", { hasText: "tenant_default_backup_" }).waitFor();
  const first = await rows.count();
  assert.ok(first >= 1);
  assert.match(await page.locator("#tabla-backups").textContent(), /Backup de la base de datos/);
  assert.match(await page.locator("#tabla-backups").textContent(), /\d{2}\/\d{2}\/\d{4} \d{2}:\d{2}/);
  assert.match(await page.locator("#tabla-trabajos tbody tr").first().textContent(), /Backup.*terminado/s);
  // Drawn from the lists' JSON: the page itself was not asked for again, nor left.
  assert.ok(pedidos.includes("/admin/api/backups/listas"), pedidos.join(", "));
  assert.ok(!pedidos.includes("/admin/backups"), pedidos.join(", "));
  assert.equal(await page.evaluate(() => window.mismaPagina), true);

  // Declining the confirmation of a redrawn row sends nothing.
  const mainRow = page.locator("#tabla-backups tbody tr", { hasText: "tenant_default_backup_" }).first();
  let asked = "";
  page.once("dialog", (d) => { asked = d.message(); d.dismiss(); });
  await mainRow.locator("button", { hasText: "Restaurar" }).click();
  await page.waitForTimeout(300);
  assert.match(asked, /^¿Restaurar la copia tenant_default_backup_/);
  assert.equal(await page.locator("#trabajo-actual").isHidden(), false);
  assert.match(await panel.locator(".trabajo-titulo").textContent(), /^Backup: terminado$/);
  assert.equal(await rows.count(), first);

  // Coming back to the page: the job is listed with its end.
  await page.reload();
  assert.match(await page.locator("#tabla-trabajos tbody tr").first().textContent(), /terminado/);

  // Accepting restores it as a job, which names what it replaced and keeps a pre_restore copy.
  page.once("dialog", (d) => d.accept());
  await mainRow.locator("button", { hasText: "Restaurar" }).click();
  await page.locator("#trabajo-actual[data-estado='terminado']").waitFor();
  assert.match(await panel.locator(".trabajo-titulo").textContent(), /^Restauración: terminado$/);
  await panel.locator(".flash-success", { hasText: "Backup restaurado exitosamente" }).waitFor();
  await panel.locator(".flash-info", { hasText: /la copia anterior quedó en pre_restore_/ }).waitFor();
  await page.locator("#tabla-backups td", { hasText: "pre_restore_" }).waitFor();
  assert.equal(await rows.count(), first + 1);
});
