// A doctor brings a large spreadsheet of patients in through a real browser: the preview, a
// column whose name is not guessed mapped by hand, the confirmation and the progress bar until
// the counts.
import assert from "node:assert/strict";
import { test } from "node:test";
import { useApp } from "./support.mjs";

const app = useApp({
  env: { SECRET_KEY: "e2e-importacion-secret" },
  setUp: () => app.signIn("dra.import@x.test", "medico"),
});

test("una médica importa una planilla grande asignando una columna a mano", async () => {
  const page = await app.browser.context.newPage();
  const filas = 30000;
  // Windows-1252 with ";" as a Spanish-locale spreadsheet saves it; "Quién" is not a known name.
  let texto = "Qui\xe9n;Documento;Tel\xe9fono\r\n";
  for (let i = 0; i < filas; i++) texto += `Pe\xf1a ${i};${20000000 + i};+54 11 ${i}\r\n`;
  const buffer = Buffer.from(texto, "latin1");

  await page.goto(app.server.url + "/pacientes/importar");
  await page.setInputFiles("#archivo", { name: "pacientes.csv", mimeType: "text/csv", buffer });
  await page.click("#form-importar button[type=submit]");
  await page.waitForURL(/\/importaciones\/[0-9a-f]{32}$/);

  // The preview with accents intact; the unknown column is ignored until she maps it.
  assert.equal(await page.locator("#tabla-vista-previa tbody tr").count(), 20);
  assert.equal(await page.locator("#tabla-vista-previa tbody tr").first().locator("td").first().textContent(), "Peña 0");
  const select = page.locator("select[name=columna_0]");
  assert.equal(await select.inputValue(), "ignorar");
  assert.equal(await page.locator("select[name=columna_1]").inputValue(), "nro_id");
  await select.selectOption("nombre");

  await page.click("#confirmar-importacion");
  // While it runs, the page shows the progress bar and polls it forward.
  await page.locator("#importacion-progreso progress").waitFor({ state: "visible" });
  assert.equal(await page.locator("#importacion-estado").textContent(), "en_curso");
  // At the end the page reloads with the counts.
  await page.locator("#importacion-cuentas").waitFor({ timeout: 120000 });
  assert.equal(await page.locator("[data-cuenta=creados]").textContent(), String(filas));
  assert.equal(await page.locator("[data-cuenta=rechazados]").textContent(), "0");
  assert.equal(await page.locator("#importacion-estado").textContent(), "terminado");

  await page.goto(app.server.url + "/pacientes");
  await page.locator("#lista-pacientes", { hasText: "Peña 0" }).waitFor();
  await page.close();
});
