// The desk's agenda views in a real browser: booking from a free slot, moving a block by mouse,
// touch and keyboard (stored) and onto a taken slot (refused, put back), a secretary bound to one
// doctor, the reminder links of tomorrow's appointments, the edit dialog's actions on a series and
// on a missed visit, and the preview of the reminder template.
import assert from "node:assert/strict";
import { test } from "node:test";
import { launchBrowser, useApp } from "./support.mjs";

let manana;
const app = useApp({
  async setUp() {
    app.run("medico", "dra.paz@c.test", "Dra. Paz", "3");
    app.run("medico", "dr.sol@c.test", "Dr. Sol", "5");
    const page = await app.pageAs("sec@c.test", "secretaria");
    await page.goto(app.server.url + "/turnero");
    manana = sumarDias(await page.locator("#turnero").getAttribute("data-fecha-hoy"), 1);
    await page.close();
  },
});

function turno(id) { return JSON.parse(app.run("ver-turno", String(id))); }

function sumarDias(iso, dias) {
  const [y, m, d] = iso.split("-").map(Number);
  const f = new Date(Date.UTC(y, m - 1, d + dias));
  return f.toISOString().slice(0, 10);
}

async function openDay(context = app.browser.context) {
  const page = await context.newPage();
  await page.goto(app.server.url + "/turnero");
  await page.click("#vistas [data-vista='dia']");
  await page.click("#agenda-hoy");
  await page.click("#agenda-siguiente");
  await page.locator("#agenda-grilla .celda[data-fecha='" + manana + "']").first().waitFor();
  return page;
}

function cell(page, medico, hora) {
  return page.locator(`#agenda-grilla .celda[data-fecha='${manana}'][data-medico='${medico}'][data-hora='${hora}']`);
}

function block(page, id) { return page.locator(`#agenda-grilla .bloque[data-id='${id}']`); }

async function drag(page, from, to) {
  await to.scrollIntoViewIfNeeded();  // the pointer acts only inside the viewport
  await from.scrollIntoViewIfNeeded();
  const a = await from.boundingBox();
  const b = await to.boundingBox();
  await page.mouse.move(a.x + a.width / 2, a.y + a.height / 2);
  await page.mouse.down();
  await page.mouse.move(a.x + a.width / 2 + 10, a.y + a.height / 2 + 10, { steps: 3 });
  await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2, { steps: 8 });
  await page.mouse.up();
}

test("un clic en un horario libre abre la reserva con fecha, hora y médico", async () => {
  const page = await openDay();
  await cell(page, "dra.paz@c.test", "11:00").click();
  assert.equal(await page.inputValue("#nuevo-fecha"), manana);
  assert.equal(await page.inputValue("#nuevo-hora"), "11:00");
  assert.equal(await page.inputValue("#nuevo-medico"), "dra.paz@c.test");
  await page.fill("#nuevo-paciente", "Reserva Desde Grilla");
  await Promise.all([page.waitForNavigation(), page.click("#form-nuevo button[type=submit]")]);
  await page.locator(".flash-success", { hasText: "Turno creado exitosamente para Reserva Desde Grilla" }).waitFor();
  // The view and the day are remembered: the new block is drawn in its slot.
  assert.equal(await page.locator("#vistas [data-vista='dia']").getAttribute("aria-pressed"), "true");
  await cell(page, "dra.paz@c.test", "11:00").locator(".bloque", { hasText: "Reserva Desde Grilla" }).waitFor();
  await page.close();
});

test("arrastrar un turno a un horario libre lo mueve; a uno ocupado, lo deja donde estaba", async () => {
  const movido = app.run("turno", manana, "09:10", "dr.sol@c.test", "Arrastre Libre");
  const quieto = app.run("turno", manana, "10:00", "dr.sol@c.test", "Arrastre Ocupado");
  app.run("turno", manana, "10:15", "dr.sol@c.test", "Ya Ocupa");
  const page = await openDay();
  // Off the grid: drawn in the 09:00 slot with its exact hour.
  const fuera = cell(page, "dr.sol@c.test", "09:00").locator(`.bloque[data-id='${movido}']`);
  assert.equal(await fuera.locator(".bloque-hora").textContent(), "09:10");

  await drag(page, block(page, movido), cell(page, "dr.sol@c.test", "09:45"));
  await page.locator(".flash-success", { hasText: "Turno movido al" }).waitFor();
  await cell(page, "dr.sol@c.test", "09:45").locator(`.bloque[data-id='${movido}']`).waitFor();
  assert.equal(turno(movido).hora, "09:45");

  await drag(page, block(page, quieto), cell(page, "dr.sol@c.test", "10:15"));
  await page.locator(".flash-danger", { hasText: "Ya existe un turno en ese horario" }).waitFor();
  await cell(page, "dr.sol@c.test", "10:00").locator(`.bloque[data-id='${quieto}']`).waitFor();
  assert.equal(turno(quieto).hora, "10:00");
  await page.close();
});

test("con el dedo se arrastra un turno a otro horario libre", async () => {
  const id = app.run("turno", manana, "16:00", "dr.sol@c.test", "Táctil");
  const page = await openDay();
  await block(page, id).scrollIntoViewIfNeeded();  // touches land only inside the viewport
  const a = await block(page, id).boundingBox();
  const b = await cell(page, "dr.sol@c.test", "16:45").boundingBox();
  const cdp = await app.browser.context.newCDPSession(page);
  await cdp.send("Emulation.setTouchEmulationEnabled", { enabled: true, maxTouchPoints: 1 });
  const punto = (x, y) => ({ touchPoints: [{ x: Math.round(x), y: Math.round(y), id: 1 }] });
  await cdp.send("Input.dispatchTouchEvent", { type: "touchStart", ...punto(a.x + a.width / 2, a.y + a.height / 2) });
  for (let i = 1; i <= 8; i++) {
    const x = a.x + a.width / 2 + ((b.x + b.width / 2) - (a.x + a.width / 2)) * i / 8;
    const y = a.y + a.height / 2 + ((b.y + b.height / 2) - (a.y + a.height / 2)) * i / 8;
    await cdp.send("Input.dispatchTouchEvent", { type: "touchMove", ...punto(x, y) });
  }
  await cdp.send("Input.dispatchTouchEvent", { type: "touchEnd", touchPoints: [] });
  await page.locator(".flash-success", { hasText: "a las 16:45" }).waitFor();
  assert.equal(turno(id).hora, "16:45");
  await page.close();
});

test("con el teclado se toma un turno, se elige el horario con las flechas y se suelta", async () => {
  const id = app.run("turno", manana, "13:00", "dr.sol@c.test", "Teclado");
  const page = await openDay();
  await block(page, id).focus();
  await page.keyboard.press(" ");
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("Enter");
  await page.locator(".flash-success", { hasText: "a las 13:30" }).waitFor();
  assert.equal(turno(id).hora, "13:30");
  await cell(page, "dr.sol@c.test", "13:30").locator(`.bloque[data-id='${id}']`).waitFor();
  await page.close();
});

test("una secretaria de un médico no ve ni mueve los turnos de otro", async () => {
  const propio = app.run("turno", manana, "15:00", "dra.paz@c.test", "Propio Paz");
  const ajeno = app.run("turno", manana, "15:00", "dr.sol@c.test", "Ajeno Sol");
  const otro = await launchBrowser();
  try {
    await app.signIn("sec.paz@c.test", "secretaria", { context: otro.context, more: ["default", "dra.paz@c.test"] });
    const page = await openDay(otro.context);
    await block(page, propio).waitFor();
    assert.deepEqual(await page.locator("#agenda-grilla .col-rotulo").allTextContents(), ["Dra. Paz"]);
    assert.equal(await page.locator("#agenda-grilla .bloque", { hasText: "Ajeno Sol" }).count(), 0);
    const answer = await page.evaluate(async (id) => {
      const r = await fetch(`/api/turnos/${id}/mover`, { method: "POST", body: new URLSearchParams({ fecha: "2099-01-05", hora: "09:00" }) });
      return { status: r.status, body: await r.json() };
    }, ajeno);
    assert.equal(answer.status, 404);
    assert.equal(answer.body.message, "Turno no encontrado");
    assert.equal(turno(ajeno).fecha, manana);
  } finally {
    await otro.close();
  }
});

test("los recordatorios de mañana llevan el número normalizado y el mensaje; un número inválido no", async () => {
  const casos = [
    ["Rec Uno", "11 5555-1234", "5491155551234", "08:00"],
    ["Rec Dos", "011 15 5555-1234", "5491155551234", "08:15"],
    ["Rec Tres", "0351 15 555-1234", "5493515551234", "08:30"],
    ["Rec Cuatro", "+54 9 11 5555-1234", "5491155551234", "08:45"],
    ["Rec Cinco", "+34 612 345 678", "34612345678", "09:00"],
  ];
  const ids = casos.map(([nombre, telefono, , hora]) => app.run("turno", manana, hora, "dra.paz@c.test", nombre, telefono, "rec@x.test"));
  const invalido = app.run("turno", manana, "09:15", "dra.paz@c.test", "Rec Inválido", "15 5555-1234");
  const [d, m, y] = [manana.slice(8, 10), manana.slice(5, 7), manana.slice(0, 4)];
  // Opening a link is recorded; the address itself never leaves this machine in the test.
  await app.browser.context.route("https://wa.me/**", (route) => route.fulfill({ status: 200, body: "ok" }));
  const page = await app.browser.context.newPage();
  await page.goto(app.server.url + "/turnero");
  const panel = page.locator("#recordatorios-manana");
  for (let i = 0; i < casos.length; i++) {
    const [nombre, , numero, hora] = casos[i];
    const item = panel.locator(`li[data-id='${ids[i]}']`);
    const href = await item.locator("a.recordar-whatsapp").getAttribute("href");
    const url = new URL(href);
    assert.equal(url.origin + url.pathname, `https://wa.me/${numero}`, nombre);
    assert.equal(url.searchParams.get("text"),
      `Hola ${nombre}, le recordamos su turno del ${d}/${m}/${y} a las ${hora} con Dra. Paz (consultorio 3). ` +
      "Si no puede asistir, por favor avísenos. Clínica de Prueba");
    assert.match(await item.locator("a.recordar-correo").getAttribute("href"), /^mailto:rec@x\.test\?subject=/);
  }
  const boton = panel.locator(`li[data-id='${invalido}'] button.recordar-whatsapp`);
  assert.equal(await boton.isDisabled(), true);
  assert.equal(await boton.getAttribute("title"), "El teléfono «15 5555-1234» no es un número válido.");

  const [popup] = await Promise.all([
    app.browser.context.waitForEvent("page"),
    panel.locator(`li[data-id='${ids[0]}'] a.recordar-whatsapp`).click(),
  ]);
  await panel.locator(`li[data-id='${ids[0]}'] .recordado:not([hidden])`).waitFor();
  assert.match(await panel.locator(`li[data-id='${ids[0]}'] .recordado`).textContent(), /^recordado \d\d\/\d\d\/\d{4} \d\d:\d\d$/);
  assert.equal(turno(ids[0]).recordatorio_enviado.length, 19);
  await popup.close();
  await app.browser.context.unroute("https://wa.me/**");
  await page.close();
});

test("desde la vista semana se reserva una serie de 4 turnos, con el horario ocupado movido, y desde el diálogo se mueve y se cancela su resto", async () => {
  const hoy = sumarDias(manana, -1);
  const [y, m, d] = hoy.split("-").map(Number);
  const desdeLunes = (new Date(Date.UTC(y, m - 1, d)).getUTCDay() + 6) % 7;
  const lunes = sumarDias(hoy, 7 - desdeLunes);  // Monday of next week
  app.run("turno", sumarDias(lunes, 14), "09:00", "dra.paz@c.test", "Ocupante");

  const page = await app.browser.context.newPage();
  await page.goto(app.server.url + "/turnero");
  await page.click("#vistas [data-vista='semana']");
  await page.selectOption("#agenda-medico", "dra.paz@c.test");
  await page.click("#agenda-hoy");
  await page.click("#agenda-siguiente");
  const celda = (fecha, hora) => page.locator(`#agenda-grilla .celda[data-fecha='${fecha}'][data-hora='${hora}']`);
  await page.locator(`#agenda-grilla .celda.libre[data-fecha='${lunes}'][data-hora='09:00']`).click();
  assert.equal(await page.inputValue("#nuevo-fecha"), lunes);
  assert.equal(await page.inputValue("#nuevo-hora"), "09:00");
  await page.fill("#nuevo-paciente", "Serie Semanal");
  await page.selectOption("#repetir-cada", "1");
  await page.fill("#repetir-veces", "4");
  await page.click("#nuevo-agendar");

  // The dates before anything is stored: the taken one marked and given another hour.
  const fechas = page.locator("#serie-fechas .serie-fecha");
  await fechas.nth(3).waitFor();
  assert.deepEqual(await fechas.evaluateAll((els) => els.map((e) => e.getAttribute("data-fecha"))),
                   [lunes, sumarDias(lunes, 7), sumarDias(lunes, 14), sumarDias(lunes, 21)]);
  assert.equal(await page.locator("#serie-fechas .no-libre").count(), 1);
  const ocupada = page.locator(`#serie-fechas .no-libre[data-fecha='${sumarDias(lunes, 14)}']`);
  await ocupada.locator(".serie-nueva-hora").fill("09:30");
  await page.click("#serie-confirmar");
  await page.locator(".flash-success", { hasText: "✓ Serie de 4 turnos creada para Serie Semanal" }).waitFor();

  // The week view draws the visits in their slots, week after week.
  for (const [dias, hora] of [[0, "09:00"], [7, "09:00"], [14, "09:30"], [21, "09:00"]]) {
    if (dias > 0) await page.click("#agenda-siguiente");
    await celda(sumarDias(lunes, dias), hora).locator(".bloque", { hasText: "Serie Semanal" }).waitFor();
  }

  // From the edit dialog: the third visit moves from 09:30 to 11:00 and the fourth as much later
  // (09:00 to 10:30); then the fourth and those after it are cancelled.
  page.on("dialog", (d) => d.accept());
  await page.click("#agenda-anterior");
  // (a click on the patient's name: the block's reminder buttons do not open the dialog)
  await celda(sumarDias(lunes, 14), "09:30").locator(".bloque-paciente", { hasText: "Serie Semanal" }).click();
  await page.fill("#editar-hora", "11:00");
  await page.click("#editar-mover-serie");
  await page.locator(".flash-success", { hasText: "Se movieron 2 turnos" }).waitFor();
  await celda(sumarDias(lunes, 14), "11:00").locator(".bloque", { hasText: "Serie Semanal" }).waitFor();
  await page.click("#agenda-siguiente");
  const cuarta = celda(sumarDias(lunes, 21), "10:30").locator(".bloque", { hasText: "Serie Semanal" });
  const id = await cuarta.getAttribute("data-id");
  await cuarta.locator(".bloque-paciente").click();
  await page.click("#editar-cancelar-serie");
  await page.locator(".flash-success", { hasText: "Se canceló 1 turno" }).waitFor();
  assert.equal(turno(id).estado, "cancelado");
  assert.equal(turno(id).hora.slice(0, 5), "10:30");
  await page.close();
});

test("un turno pendiente de un día pasado se marca ausente desde el diálogo", async () => {
  const ayer = sumarDias(manana, -2);
  const id = app.run("turno", ayer, "10:00", "dra.paz@c.test", "Paciente Ausente");
  const page = await app.browser.context.newPage();
  await page.goto(app.server.url + "/turnero?fecha_desde=" + ayer);
  await page.click("#vistas [data-vista='lista']");
  const fila = page.locator("#tabla-turnos tbody tr", { has: page.locator(".paciente", { hasText: "Paciente Ausente" }) });
  await fila.locator("button", { hasText: "Editar" }).click();
  await page.click("#editar-ausente");
  await page.locator(".flash-success", { hasText: "Turno marcado como ausente" }).waitFor();
  assert.ok(turno(id).ausente_at);
  await fila.locator(".estado-ausente").waitFor();
  await page.close();
});

test("la vista previa del recordatorio sigue lo que escribe el administrador", async () => {
  const page = await app.pageAs("adm@c.test", "admin");
  await page.goto(app.server.url + "/admin/recordatorios");
  await page.fill("#plantilla", "Hola {paciente}: {fecha} a las {hora} en {clinica}");
  await page.locator("#vista-previa", { hasText: "Hola María López: 07/03/2030 a las 09:30 en Clínica Central" }).waitFor();
  await page.close();
  await app.signIn("sec@c.test", "secretaria");  // the shared browser is the desk's again
});
