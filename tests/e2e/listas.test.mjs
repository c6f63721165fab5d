// Long lists drawn by the page in a real browser: the doctor's dashboard and patient list with a
// few thousand patients, the desk with hundreds of appointments and the administration
// dashboard. Only the rows near the screen exist, scrolling reaches the last row, typing filters
// as the server's patient search does, names stay text, and row actions work from far down.
import assert from "node:assert/strict";
import { test } from "node:test";
import { useApp } from "./support.mjs";

const MEDICO = "dra.listas@x.test";
const MUCHOS = 3000;
const TURNOS = 400;
// Names that test the filter's rule (case of A to Z only, accents, wildcards) and escaping.
const ESPECIALES = [
  ["<script>alert(1)</script> Díaz", "30111222", "555-1234", "d@x.test"],
  ["ALVAREZ Juan", "27000111", "011 4000-0000", "juan@x.test"],
  ["Álvaro Núñez", "11000222", "+54 9 11 4000", "ALV@x.test"],
  ["álvarez López", "40000333", "351 500", "lopez@x.test"],
  ["50%_raro", "99", "", "raro@x.test"],
];

let manana;

function fechaLocal(dias) {
  const d = new Date();
  d.setDate(d.getDate() + dias);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
}

const app = useApp({
  setUp() {
    app.run("medico", MEDICO, "Dra. Listas", "Consultorio 7");
    app.run("pacientes", MEDICO, String(MUCHOS));
    for (const p of ESPECIALES) app.run("paciente", p[0], MEDICO, ...p.slice(1));
    manana = fechaLocal(1);
    app.run("turnos", manana, MEDICO, String(TURNOS));
    app.run("turno", manana, "19:45", MEDICO, "Zoe <b>Ñandú</b> & Cía?", "011 15 5555-1234", "zoe+1@x.test");
  },
});

// A signed-in page that collects the alerts it shows.
async function pagina(usuario, rol) {
  const page = await app.pageAs(usuario, rol);
  const alertas = [];
  page.on("dialog", (d) => {
    if (d.type() === "alert") alertas.push(d.message());
    d.accept();
  });
  page.alertas = alertas;
  return page;
}

async function listaCompleta(page) {
  await page.waitForFunction(() => performance.getEntriesByName("ostrevia-lista-completa").length > 0);
}

// Scrolls the page down until `texto` is in a drawn row of `tabla`; gives that row. `desde`: the
// fraction of the table's height to jump to first (rows not drawn yet count as the average).
async function bajarHasta(page, tabla, texto, desde = 0) {
  const fila = page.locator(`${tabla} tbody tr`, { hasText: texto });
  if (desde > 0) {
    await page.evaluate(([t, f]) => new Promise((r) => {
      const caja = document.querySelector(t).getBoundingClientRect();
      window.scrollTo(0, window.scrollY + caja.top + Math.max(0, caja.height - window.innerHeight) * f);
      requestAnimationFrame(() => requestAnimationFrame(r));
    }), [tabla, desde]);
  }
  // Steps shorter than the rows drawn around the screen, so that no row is skipped.
  for (let i = 0; i < 150 && (await fila.count()) === 0; i++) {
    await page.evaluate(() => new Promise((r) => {
      window.scrollBy(0, 1500);
      requestAnimationFrame(() => requestAnimationFrame(r));
    }));
  }
  assert.equal(await fila.count(), 1, `no se llegó a «${texto}»`);
  return fila;
}

async function nombresDibujados(page) {
  return page.$$eval("#lista-pacientes tbody tr:not(.relleno):not(.lista-vacia) td:first-child", (tds) =>
    tds.map((td) => td.textContent));
}

test("el inicio de la médica: primeras filas, el último paciente, el filtro como la búsqueda", async () => {
  const page = await pagina(MEDICO, "medico");
  await page.goto(app.server.url + "/dashboard");
  const todos = await page.evaluate(() => fetch("/api/pacientes/buscar").then((r) => r.json()));
  assert.equal(todos.length, MUCHOS + ESPECIALES.length);
  // The server's first rows are there at once, in the list's order.
  assert.deepEqual((await nombresDibujados(page)).slice(0, 3), todos.slice(0, 3).map((p) => p.nombre));
  await listaCompleta(page);
  const dibujadas = await page.locator("#lista-pacientes tbody tr:not(.relleno)").count();
  assert.ok(dibujadas > 10 && dibujadas < 150, `filas en el documento: ${dibujadas}`);

  // A name with markup is text: no element, no script run.
  const celda = page.locator("#lista-pacientes td", { hasText: "<script>alert(1)</script> Díaz" });
  assert.equal(await celda.count(), 1);
  assert.equal(await page.locator("#lista-pacientes script").count(), 0);

  // Typing narrows the list exactly as the search API answers (same rows, same order).
  for (const q of ["ALV", "álv", "Á", "paciente 0001", "%raro", "5_%", "2000010", "011 40002", "@X.TEST",
                   "ñ", " juan ", "zzz"]) {
    await page.fill("#buscar-paciente", q);
    await page.waitForTimeout(60);
    const api = await page.evaluate((t) => fetch("/api/pacientes/buscar?q=" + encodeURIComponent(t)).then((r) => r.json()), q);
    // Every row drawn (those near the screen, the list's start) is the answer's, in its order.
    const vistos = await nombresDibujados(page);
    assert.ok(vistos.length >= Math.min(api.length, 15), `consulta «${q}»: ${vistos.length} filas dibujadas`);
    assert.deepEqual(vistos, api.slice(0, vistos.length).map((p) => p.nombre), `consulta «${q}»`);
    if (api.length === 0) {
      assert.equal(await page.locator("#lista-pacientes .lista-vacia", { hasText: "No se encontraron pacientes." }).count(), 1);
    } else {
      assert.match(await page.textContent("#busqueda-estado"), new RegExp(`^${api.length} paciente`), `consulta «${q}»`);
    }
  }
  await page.fill("#buscar-paciente", "");
  await page.waitForTimeout(60);

  // Scrolling reaches the last patient, and the link opens it from there.
  const ultimo = todos[todos.length - 1].nombre;
  const fila = await bajarHasta(page, "#lista-pacientes", ultimo, 1);
  await fila.locator("a").click();
  await page.waitForURL(/\/paciente\//);
  assert.equal(await page.locator("h1").textContent(), ultimo);
  assert.deepEqual(page.alertas, []);
  await page.close();
});

test("la lista de pacientes: archivar desde una posición lejana", async () => {
  const page = await pagina(MEDICO, "medico");
  await page.goto(app.server.url + "/pacientes");
  await listaCompleta(page);
  const fila = await bajarHasta(page, "#lista-pacientes", "Paciente 02990", 0.98);
  const [descarga] = await Promise.all([
    page.waitForEvent("download"),
    fila.locator("button", { hasText: "Archivar" }).click(),
  ]);
  assert.equal(descarga.suggestedFilename(), "Historia_Clinica_Completa_Paciente_02990.pdf");
  await page.goto(app.server.url + "/pacientes?estado=exportado");
  assert.equal(await page.locator("#lista-pacientes td a", { hasText: "Paciente 02990" }).count(), 1);
  await page.goto(app.server.url + "/pacientes");
  await listaCompleta(page);
  await page.fill("#buscar-paciente", "Paciente 0299");
  await page.waitForTimeout(60);
  assert.deepEqual((await nombresDibujados(page)).filter((n) => n === "Paciente 02990"), []);
  await page.close();
});

test("el turnero: el último turno, llamar desde abajo, recordatorios iguales a los del servidor", async () => {
  const page = await pagina("sec@x.test", "secretaria");
  await page.goto(app.server.url + "/turnero");
  await listaCompleta(page);
  const dibujadas = await page.locator("#tabla-turnos tbody tr:not(.relleno)").count();
  assert.ok(dibujadas > 5 && dibujadas < 150, `filas en el documento: ${dibujadas}`);

  // The last appointment (19:45, with markup and accents in the name) is drawn at the end of the
  // page (below the list: the agenda views); clicking it brings it into view, where the rows
  // measured around it must not move it from under the pointer.
  await page.evaluate(() => new Promise((r) => {
    window.scrollTo(0, document.documentElement.scrollHeight);
    requestAnimationFrame(() => requestAnimationFrame(r));
  }));
  const fila = await bajarHasta(page, "#tabla-turnos", "Zoe <b>Ñandú</b> & Cía?");
  assert.equal(await fila.locator("b").count(), 0);
  const id = await fila.getAttribute("data-id");

  // Its reminder links, built in the page, are the server's.
  const agenda = await page.evaluate((d) => fetch(`/api/turnos/agenda?desde=${d}&hasta=${d}`).then((r) => r.json()), manana);
  const delServidor = agenda.turnos.find((t) => String(t.id) === id).recordatorio;
  assert.ok(delServidor.whatsapp && delServidor.correo);
  assert.equal(await fila.locator("a.recordar-whatsapp").getAttribute("href"), delServidor.whatsapp);
  assert.equal(await fila.locator("a.recordar-correo").getAttribute("href"), delServidor.correo);

  // Calling the patient from down there, once the row is on screen and the list has drawn the
  // rows around it (as a reader would see it before clicking).
  await fila.scrollIntoViewIfNeeded();
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 100)))));
  assert.equal(await fila.count(), 1, "la fila se movió de la pantalla");
  await fila.locator("button", { hasText: "Llamar" }).click();
  await page.locator(".flash-success", { hasText: "Estado cambiado a confirmado" }).waitFor();
  // A row the list no longer holds is drawn again on the next frame, after the message.
  await fila.locator(".estado", { hasText: "confirmado" }).waitFor({ timeout: 5000 });
  assert.equal(await fila.locator(".estado").textContent(), "confirmado");
  assert.equal(JSON.parse(app.run("ver-turno", id)).estado, "confirmado");
  assert.deepEqual(page.alertas, []);
  await page.close();
});

test("el turnero: una plantilla propia da los mismos enlaces en la página y en el servidor", async () => {
  const admin = await pagina("admin@x.test", "admin");
  const plantilla = "Hola {paciente}!\n{fecha} {hora} · {medico} ({consultorio}) {otro} {clinica} 100% ¿sí? #1";
  const guardada = await admin.request.post(app.server.url + "/admin/recordatorios", { form: { plantilla } });
  assert.match(await guardada.text(), /Plantilla de recordatorio guardada\./);
  await admin.close();

  const page = await pagina("sec@x.test", "secretaria");
  await page.goto(app.server.url + "/turnero");
  await listaCompleta(page);
  const fila = await bajarHasta(page, "#tabla-turnos", "Turno 00044", 0.85);  // 19:00, near the end
  const id = await fila.getAttribute("data-id");
  const agenda = await page.evaluate((d) => fetch(`/api/turnos/agenda?desde=${d}&hasta=${d}`).then((r) => r.json()), manana);
  const delServidor = agenda.turnos.find((t) => String(t.id) === id).recordatorio;
  assert.match(decodeURIComponent(delServidor.correo), /Dra\. Listas \(Consultorio 7\) \{otro\}/);
  assert.equal(await fila.locator("a.recordar-whatsapp").getAttribute("href"), delServidor.whatsapp);
  assert.equal(await fila.locator("a.recordar-correo").getAttribute("href"), delServidor.correo);
  await page.close();
});

test("la administración: todos los pacientes, el último al final, el filtro como la búsqueda", async () => {
  const page = await pagina("admin@x.test", "admin");
  await page.goto(app.server.url + "/admin/");
  await listaCompleta(page);
  const total = MUCHOS + ESPECIALES.length - 1;  // one was archived above
  assert.equal(await page.textContent("#total-pacientes"), String(total));
  const dibujadas = await page.locator("#lista-pacientes tbody tr:not(.relleno)").count();
  assert.ok(dibujadas < 150, `filas en el documento: ${dibujadas}`);
  await bajarHasta(page, "#lista-pacientes", "álvarez López", 1);
  // The desk's patient search covers the whole clinic for an administrator: the same rule.
  for (const q of ["ALV", "Paciente 0123", "<script>"]) {
    await page.fill("#buscar-paciente", q);
    await page.waitForTimeout(60);
    const api = await page.evaluate((t) => fetch("/api/turnero/pacientes/buscar?q=" + encodeURIComponent(t)).then((r) => r.json()), q);
    assert.deepEqual(await nombresDibujados(page), api.map((p) => p.nombre), `consulta «${q}»`);
  }
  assert.deepEqual(page.alertas, []);
  await page.close();
});
