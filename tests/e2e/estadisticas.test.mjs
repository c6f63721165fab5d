// The statistics pages in a real browser: the charts drawn by Debian's Chart.js from the JSON of
// the period, with no console error and nothing refused by the content security policy; "Ver
// datos" opening each chart's table; the administrator's doctor filter and periods; the print
// layout.
import assert from "node:assert/strict";
import { test } from "node:test";
import { useApp } from "./support.mjs";

const app = useApp({
  async setUp() {
    app.run("medico", "dra.paz@c.test", "Dra. Paz", "3");
    app.run("medico", "dr.sol@c.test", "Dr. Sol", "5");
  },
});

function sumarDias(iso, dias) {
  const [y, m, d] = iso.split("-").map(Number);
  return new Date(Date.UTC(y, m - 1, d + dias)).toISOString().slice(0, 10);
}

let sembrado = false;
// Appointments of the last days, in every state, for both doctors; a patient registered today.
async function sembrar(page) {
  if (sembrado) return;
  sembrado = true;
  const hoy = await page.evaluate(() => JSON.parse(document.getElementById("estadisticas-datos").textContent).hoy);
  app.run("turno", sumarDias(hoy, -3), "09:00", "dra.paz@c.test", "Ana Uno", "", "", "atendido");
  app.run("turno", sumarDias(hoy, -3), "09:15", "dra.paz@c.test", "Ana Dos", "", "", "atendido");
  app.run("turno", sumarDias(hoy, -2), "10:00", "dra.paz@c.test", "Ana Tres", "", "", "cancelado");
  app.run("turno", sumarDias(hoy, -1), "11:00", "dra.paz@c.test", "Ana Cuatro");
  app.run("turno", sumarDias(hoy, -2), "09:00", "dr.sol@c.test", "Sol Uno", "", "", "atendido");
  app.run("paciente", "Paciente Nueva", "dra.paz@c.test", "30111222", "1155550000", "n@x.test");
}

// A page that records console errors and uncaught exceptions.
async function abrir(user, role, ruta) {
  const page = await app.pageAs(user, role);
  const errores = [];
  page.on("console", (m) => { if (m.type() === "error") errores.push(m.text()); });
  page.on("pageerror", (e) => errores.push(String(e)));
  await page.goto(app.url + ruta);
  await sembrar(page);
  await page.reload();
  await page.locator("body[data-estadisticas='listas']").waitFor();
  return { page, errores };
}

// The numbers each Chart.js chart holds, by canvas id and dataset label.
function datosDe(page, id) {
  return page.evaluate((canvasId) => {
    const chart = window.Chart && window.Chart.getChart(document.getElementById(canvasId));
    if (!chart) return null;
    const out = {};
    chart.data.datasets.forEach((d) => { out[d.label] = d.data.reduce((a, b) => a + b, 0); });
    return out;
  }, id);
}

test("el médico ve sus gráficos dibujados, sin errores, y «Ver datos» muestra la tabla", async () => {
  const { page, errores } = await abrir("dra.paz@c.test", "medico", "/estadisticas");
  for (const id of ["g-turnos", "g-consultas", "g-nuevos", "g-obras"]) {
    assert.notEqual(await datosDe(page, id), null, `${id} sin gráfico`);
    const box = await page.locator("#" + id).boundingBox();
    assert.ok(box.width > 100 && box.height > 100, `${id} sin tamaño`);
  }
  // Only the doctor's own appointments: two attended, one cancelled, one pending.
  assert.deepEqual(await datosDe(page, "g-turnos"),
                   { Pendiente: 1, Confirmado: 0, Atendido: 2, Cancelado: 1, Ausente: 0 });
  assert.deepEqual(await datosDe(page, "g-nuevos"), { "Pacientes nuevos": 1 });
  assert.equal(await page.locator("[data-indicador='visitas'] .stat-num").textContent(), "2");
  assert.equal(await page.locator("#estad-medico").count(), 0);
  // The occupancy table: the booked slots of the period, shaded by class.
  assert.ok(await page.locator("#g-ocupacion td.ocup-0").count() > 0);
  assert.ok(await page.locator("#g-ocupacion td:not(.ocup-0)").count() >= 2);

  const ver = page.locator("button[aria-controls='d-turnos']");
  assert.equal(await page.locator("#d-turnos").isVisible(), false);
  await ver.click();
  assert.equal(await ver.getAttribute("aria-expanded"), "true");
  const tabla = page.locator("#d-turnos table");
  await tabla.waitFor();
  assert.equal(await tabla.locator("caption").textContent(), "Turnos por semana, según su estado");
  assert.equal(await tabla.locator("thead th").count(), 6);
  assert.ok(await tabla.locator("tbody tr").count() >= 5, "cada semana del período");
  assert.match(await tabla.locator("tbody th").first().textContent(), /^\d\d\/\d\d\/\d{4}$/);
  // Week labels on the chart are DD/MM.
  const etiquetas = await page.evaluate(() => Chart.getChart(document.getElementById("g-turnos")).data.labels);
  assert.ok(etiquetas.every((e) => /^\d\d\/\d\d$/.test(e)), etiquetas.join(" "));
  const csv = await page.locator("a.estad-csv[data-grafico='turnos_por_semana']").getAttribute("href");
  assert.match(csv, /^\/api\/estadisticas\.csv\?desde=\d{4}-\d\d-\d\d&hasta=\d{4}-\d\d-\d\d&grafico=turnos_por_semana$/);
  const respuesta = await page.request.get(app.url + csv);
  assert.equal(respuesta.status(), 200);
  assert.match(await respuesta.text(), /^semana,pendiente,confirmado,atendido,cancelado,ausente\r\n/);
  assert.deepEqual(errores, []);
  await page.close();
});

test("el administrador filtra por médico y cambia el período", async () => {
  const { page, errores } = await abrir("admin@c.test", "admin", "/admin/estadisticas");
  assert.deepEqual(await datosDe(page, "g-turnos"),
                   { Pendiente: 1, Confirmado: 0, Atendido: 3, Cancelado: 1, Ausente: 0 });
  await page.selectOption("#estad-medico", "dr.sol@c.test");
  await page.locator("#estad-periodo-texto", { hasText: "Dr. Sol" }).waitFor();
  assert.deepEqual(await datosDe(page, "g-turnos"),
                   { Pendiente: 0, Confirmado: 0, Atendido: 1, Cancelado: 0, Ausente: 0 });
  assert.equal(await page.locator("[data-indicador='visitas'] .stat-num").textContent(), "1");

  await page.selectOption("#estad-periodo", "12m");
  await page.locator("#estad-periodo-texto", { hasText: "Dr. Sol" }).waitFor();
  await page.waitForFunction(() => Chart.getChart(document.getElementById("g-nuevos")).data.labels.length >= 12);
  // A range whose start is after its end: the server's message, and the charts stay.
  await page.selectOption("#estad-periodo", "rango");
  await page.fill("#estad-desde", "2026-05-02");
  await page.fill("#estad-hasta", "2026-05-01");
  await page.click("#estad-filtros button[type=submit]");
  await page.locator("#estad-periodo-texto.error", { hasText: "La fecha «desde» no puede ser posterior a «hasta»." }).waitFor();
  assert.notEqual(await datosDe(page, "g-turnos"), null);
  assert.deepEqual(errores.filter((e) => !/status of 400/.test(e)), []);
  await page.close();
});

test("al imprimir se ocultan el menú y los controles, y quedan los gráficos", async () => {
  const { page, errores } = await abrir("dra.paz@c.test", "medico", "/estadisticas");
  await page.emulateMedia({ media: "print" });
  assert.equal(await page.locator(".topbar").isVisible(), false);
  assert.equal(await page.locator("#estad-filtros").isVisible(), false);
  assert.equal(await page.locator(".estad-acciones").first().isVisible(), false);
  assert.equal(await page.locator("#g-turnos").isVisible(), true);
  assert.equal(await page.locator("#g-ocupacion table").isVisible(), true);
  assert.deepEqual(errores, []);
  await page.close();
});
