// A doctor issues a medical certificate from a consultation in a real browser: the form of the
// consultation page, the PDF download read back with pdftotext, and the document listed after.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import path from "node:path";
import { test } from "node:test";
import { useApp } from "./support.mjs";

const app = useApp({
  env: { SECRET_KEY: "e2e-documentos-secret" },
  setUp: () => app.signIn("dra.lopez@x.test", "medico"),
});

test("una médica emite un certificado desde la consulta", async () => {
  const page = await app.browser.context.newPage();
  await page.goto(app.server.url + "/consulta/nueva");
  await page.fill("#nombre", "Carla Núñez");
  await page.fill("#nro_id", "30111222");
  await page.fill("#diagnostico", "Faringitis");
  await page.click("#form-consulta button[type=submit]");
  await page.locator(".flash-success", { hasText: "Consulta creada exitosamente" }).waitFor();
  await page.locator("table.data a", { hasText: "Ver" }).first().click();

  await page.click("text=Certificado médico");
  await page.fill("#texto-certificado", "Cuadro respiratorio <agudo>");
  await page.fill("#dias-reposo", "2");
  await page.check("input[name=incluir_diagnostico]");
  const form = page.locator("details.emitir form", { has: page.locator("#texto-certificado") });
  const [pdf] = await Promise.all([
    page.waitForEvent("download"),
    form.locator("button", { hasText: "Emitir documento" }).click(),
  ]);
  assert.match(pdf.suggestedFilename(), /^Certificado_Carla_Núñez_\d+\.pdf$/);
  const pdfPath = path.join(app.server.dir, "certificado.pdf");
  await pdf.saveAs(pdfPath);
  const texto = execFileSync("pdftotext", [pdfPath, "-"]).toString();
  assert.match(texto, /Certificado médico/);
  assert.match(texto, /Carla Núñez/);
  assert.match(texto, /Cuadro respiratorio <agudo>/);
  assert.match(texto, /2 días/);
  assert.match(texto, /Faringitis/);
  assert.match(texto, /\d+ de (enero|febrero|marzo|abril|mayo|junio|julio|agosto|septiembre|octubre|noviembre|diciembre) de \d{4}/);

  // The consultation page lists it, ready to print again.
  await page.reload();
  const fila = page.locator("#documentos tbody tr", { hasText: "Certificado médico" });
  await fila.waitFor();
  assert.equal(await fila.locator("a", { hasText: "Reimprimir" }).count(), 1);
});
