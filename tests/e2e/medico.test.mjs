// A doctor keeps a patient's record in a real browser: patient, two consultations, a study image,
// the comparison, the consultation PDF, and the archive with the complete history.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { useApp } from "./support.mjs";

const app = useApp({
  env: { SECRET_KEY: "e2e-medico-secret" },
  setUp: () => app.signIn("dra.lopez@x.test", "medico"),
});

function pdfText(file) {
  return execFileSync("pdftotext", [file, "-"]).toString();
}


test("una médica lleva la historia completa de un paciente", async () => {
  const page = await app.browser.context.newPage();
  page.on("dialog", (d) => d.accept());
  const nombre = "<img src=x onerror=alert(1)> & Cía";

  // New patient.
  await page.goto(app.server.url + "/pacientes/nuevo");
  await page.fill("#nombre", nombre);
  await page.fill("#nro_id", "30111222");
  await page.selectOption("#sexo", "Femenino");
  await page.fill("#obra_social", "OSDE");
  await page.click("button[type=submit]");
  await page.locator(".flash-success", { hasText: "Paciente registrado exitosamente" }).waitFor();
  assert.equal(await page.locator("table.data td a", { hasText: nombre }).count(), 1);

  // Live search on the dashboard: the list narrows as she types.
  await page.goto(app.server.url + "/dashboard");
  await page.fill("#buscar-paciente", "onerror");
  await page.locator("#lista-pacientes a", { hasText: nombre }).waitFor();
  await page.locator("#busqueda-estado", { hasText: "1 paciente encontrado" }).waitFor();

  // Two consultations: the chooser fills the personal data from the patient data API.
  for (const [motivo, diagnostico] of [["Primera visita\nCon dolor", "Gripe"], ["Control", "Alta médica"]]) {
    await page.goto(app.server.url + "/consulta/nueva?paciente=" + encodeURIComponent(nombre));
    await page.waitForFunction(() => document.getElementById("nro_id").value === "30111222");
    assert.equal(await page.inputValue("#nombre"), nombre);
    assert.equal(await page.inputValue("#obra_social"), "OSDE");
    await page.fill("#motivo", motivo);
    await page.fill("#diagnostico", diagnostico);
    await page.click("#form-consulta button[type=submit]");
    await page.locator(".flash-success", { hasText: "Consulta creada exitosamente" }).waitFor();
  }
  assert.equal(await page.locator("h1").textContent(), nombre);
  const verLinks = page.locator("table.data a", { hasText: "Ver" });
  assert.equal(await verLinks.count(), 2);

  // The older consultation (listed second): upload an image and open it.
  await verLinks.nth(1).click();
  await page.locator(".texto-largo", { hasText: "Primera visita" }).waitFor();
  const png = Buffer.from(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==", "base64");
  await page.setInputFiles("#archivo", { name: "placa.PNG", mimeType: "image/png", buffer: png });
  await page.click("#form-estudio button[type=submit]");
  await page.locator(".flash-success", { hasText: "Archivo subido exitosamente" }).waitFor();
  const link = page.locator("#lista-estudios a").first();
  assert.match(await link.textContent(), /^\d+_[0-9a-f]{32}\.PNG$/);
  const [imagen] = await Promise.all([app.browser.context.waitForEvent("page"), link.click()]);
  const resp = await imagen.waitForLoadState().then(() => imagen.evaluate(() => document.contentType));
  assert.equal(resp, "image/png");
  await imagen.close();
  // The study added without leaving the page is also removed from it (the page asks first).
  await page.locator("#lista-estudios button", { hasText: "Quitar" }).click();
  await page.locator(".flash-success", { hasText: "Archivo eliminado" }).waitFor();
  assert.equal(await page.locator("#lista-estudios li").count(), 0);
  await page.reload();
  assert.equal(await page.locator("#lista-estudios li").count(), 0);

  // Comparison with the newest consultation.
  await page.click("text=Comparar");
  await page.locator("table.comparacion", { hasText: "Alta médica" }).waitFor();
  assert.equal(await page.locator("table.comparacion", { hasText: "Gripe" }).count(), 1);
  await page.goBack();

  // Consultation PDF.
  const [pdf] = await Promise.all([page.waitForEvent("download"), page.click("text=Descargar PDF")]);
  // The patient's name is reduced as the PDF's own file name is; the accent arrives intact.
  assert.equal(pdf.suggestedFilename(), "Historia_Clinica__img_src_x_onerror_alert_1_____Cía.pdf");
  const pdfPath = path.join(app.server.dir, "consulta.pdf");
  await pdf.saveAs(pdfPath);
  const texto = pdfText(pdfPath);
  assert.match(texto, /<img src=x onerror=alert\(1\)> & Cía/);
  assert.match(texto, /Primera visita/);

  // Archive the patient: the complete history follows.
  await page.goto(app.server.url + "/pacientes");
  const [historia] = await Promise.all([
    page.waitForEvent("download"),
    page.locator("tr", { hasText: nombre }).locator("button", { hasText: "Archivar" }).click(),
  ]);
  const historiaPath = path.join(app.server.dir, "historia.pdf");
  await historia.saveAs(historiaPath);
  const completa = pdfText(historiaPath);
  assert.ok(completa.indexOf("Gripe") < completa.indexOf("Alta médica"), "la consulta más antigua va primero");
  await page.goto(app.server.url + "/pacientes?estado=exportado");
  assert.equal(await page.locator("table.data td a", { hasText: nombre }).count(), 1);
  await page.goto(app.server.url + "/pacientes");
  assert.equal(await page.locator("table.data td a", { hasText: nombre }).count(), 0);
  await page.close();
});

test("el historial de una consulta muestra lo que cambió, lo anterior junto a lo nuevo", async () => {
  const page = await app.browser.context.newPage();
  const nombre = "Paciente <b>Historial</b>";
  await page.goto(app.server.url + "/consulta/nueva?paciente=" + encodeURIComponent(nombre));
  await page.fill("#motivo", "Dolor <leve>");
  await page.fill("#diagnostico", "Cefalea");
  await page.click("#form-consulta button[type=submit]");
  await page.locator(".flash-success", { hasText: "Consulta creada exitosamente" }).waitFor();
  await page.locator("table.data a", { hasText: "Ver" }).first().click();
  await page.locator(".texto-largo", { hasText: "Dolor <leve>" }).waitFor();
  assert.equal(await page.locator("#historial").count(), 0);

  // The correction: a new version beside the old one.
  await page.click("text=Editar");
  await page.fill("#motivo", "Dolor <intenso> & náuseas");
  await page.click("#form-consulta button[type=submit]");
  await page.locator(".flash-success", { hasText: "Consulta actualizada exitosamente" }).waitFor();
  const historial = page.locator("#historial");
  await historial.locator("h2", { hasText: "Historial de cambios (1)" }).waitFor();
  assert.match(await historial.locator("h3").first().textContent(), /Edición · dra\.lopez@x\.test/);
  const fila = historial.locator("table.cambios tbody tr");
  assert.equal(await fila.count(), 1, "solo cambió el motivo");
  assert.equal(await fila.locator("th").textContent(), "Motivo de consulta");
  assert.equal(await fila.locator("td.antes").textContent(), "Dolor <leve>");
  assert.equal(await fila.locator("td.despues").textContent(), "Dolor <intenso> & náuseas");
  // Side by side: the old text left of the new one, on one line.
  const antes = await fila.locator("td.antes").boundingBox();
  const despues = await fila.locator("td.despues").boundingBox();
  assert.ok(antes.x + antes.width <= despues.x + 1, "lo anterior a la izquierda de lo nuevo");
  assert.ok(Math.abs(antes.y - despues.y) < 2, "en la misma fila");
  // Escaped as everywhere: the typed markup is text, not elements.
  assert.equal(await historial.locator("td.despues b, td.antes b").count(), 0);
  await page.close();
});
