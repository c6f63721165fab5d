// The road of one appointment in a real browser: a secretary books through the desk form (slot
// list and patient search), calls the patient, and the waiting-room screen of a device shows
// the call and takes it off; the screen also survives a server restart by itself.
import assert from "node:assert/strict";
import { test } from "node:test";
import { useApp } from "./support.mjs";

const POLL_MS = 3000;                 // the screen's poll period
const WITHIN_ONE_POLL = POLL_MS + 2500; // one period plus the request and drawing

let token;
const app = useApp({
  browserArgs: ["--autoplay-policy=no-user-gesture-required"],
  async setUp() {
    app.run("medico", "dra.paz@c.test", "Dra. Paz", "Consultorio 3");
    app.run("paciente", "Marta Ruiz", "dra.paz@c.test", "30111222", "555-1234", "marta@x.test");
    token = app.run("device", "Sala de espera");
    await app.signIn("sec@c.test", "secretaria");
  },
});

async function openDesk() {
  const page = await app.browser.context.newPage();
  page.on("dialog", (d) => d.accept());
  await page.goto(app.server.url + "/turnero");
  await page.locator("h1", { hasText: "Turnos" }).waitFor();
  return page;
}

// Books through the form: doctor, a free slot from the list, patient (searched or typed).
async function book(page, { slot, search, name }) {
  await page.selectOption("#nuevo-medico", "dra.paz@c.test");
  const button = page.locator(`#slots .slot.libre[data-hora='${slot}']`);
  await button.click();
  assert.equal(await page.inputValue("#nuevo-hora"), slot);
  if (search) {
    await page.fill("#nuevo-paciente", search);
    await page.locator("#resultados-pacientes .resultado", { hasText: name }).click();
    await page.waitForFunction(() => document.getElementById("nuevo-dni").value !== "");
  } else {
    await page.fill("#nuevo-paciente", name);
  }
  await Promise.all([page.waitForNavigation(), page.click("#form-nuevo button[type=submit]")]);
}

function row(page, name) {
  return page.locator("#tabla-turnos tbody tr", { has: page.locator(".paciente", { hasText: name }) });
}

async function setState(page, name, label, estado) {
  await row(page, name).locator("button", { hasText: label }).click();
  await page.locator(".flash-success", { hasText: `Estado cambiado a ${estado}` }).last().waitFor();
}

test("la secretaria agenda, llama y cierra un turno, y la pantalla de la sala lo muestra", async () => {
  const desk = await openDesk();
  await book(desk, { slot: "10:30", search: "Mar", name: "Marta Ruiz" });
  await desk.locator(".flash-success", { hasText: "✓ Turno creado exitosamente para Marta Ruiz" }).waitFor();
  // The server's first rows carry only what they show; the page draws them again, with the
  // appointment's fields, once the whole list is in.
  await desk.waitForFunction(() => performance.getEntriesByName("ostrevia-lista-completa").length > 0);
  const booked = row(desk, "Marta Ruiz");
  assert.equal(await booked.getAttribute("data-paciente_dni"), "30111222");
  assert.equal(await booked.getAttribute("data-paciente_email"), "marta@x.test");
  assert.equal(await booked.locator("td.medico").textContent(), "Dra. Paz");
  assert.equal(await booked.getAttribute("data-hora"), "10:30");

  // The slot is now taken in the list.
  await desk.selectOption("#nuevo-medico", "dra.paz@c.test");
  await desk.locator("#slots .slot.ocupado[data-hora='10:30']").waitFor();

  const tv = await app.browser.context.newPage();
  await tv.goto(`${app.server.url}/tv/${token}`);
  assert.equal(await tv.title(), "Sala de espera");
  await tv.locator("#tv-proximos li", { hasText: "Marta Ruiz" }).waitFor();
  assert.match(await tv.locator("#tv-proximos li").first().textContent(), /^10:30Marta RuizDra\. Paz · Consultorio 3$/);
  assert.equal(await tv.locator("#tv-llamado").isHidden(), true);

  await setState(desk, "Marta Ruiz", "Llamar", "confirmado");
  await tv.locator("#tv-paciente", { hasText: "Marta Ruiz" }).waitFor({ timeout: WITHIN_ONE_POLL });
  assert.equal(await tv.locator("#tv-medico").textContent(), "Dra. Paz");
  assert.equal(await tv.locator("#tv-consultorio").textContent(), "Consultorio 3");
  assert.equal(await tv.locator("#tv-proximos li").count(), 0);
  // The chime was generated for the new call (sound is allowed in this browser).
  await tv.waitForFunction(() => document.body.getAttribute("data-campanadas") === "1");

  await setState(desk, "Marta Ruiz", "Atendido", "atendido");
  await tv.locator("#tv-llamado").waitFor({ state: "hidden", timeout: WITHIN_ONE_POLL });
  assert.equal(await tv.locator("#tv-llamando-vacio").isVisible(), true);
  assert.equal(await tv.locator("#tv-proximos li").count(), 0);
  await tv.close();
  await desk.close();
});

test("un nombre con marcas se muestra como texto en el turnero y en la pantalla", async () => {
  const evil = "<script>alert(1)</script>";
  const desk = await openDesk();
  let alerted = false;
  desk.on("dialog", () => { alerted = true; });
  await book(desk, { slot: "11:00", name: evil });
  await desk.locator(".flash-success", { hasText: `✓ Turno creado exitosamente para ${evil}` }).waitFor();
  assert.equal(await row(desk, evil).locator(".paciente").textContent(), evil);

  const tv = await app.browser.context.newPage();
  tv.on("dialog", () => { alerted = true; });
  await tv.goto(`${app.server.url}/tv/${token}`);
  await tv.locator("#tv-proximos li .nombre", { hasText: evil }).waitFor();
  await setState(desk, evil, "Llamar", "confirmado");
  await tv.locator("#tv-paciente", { hasText: evil }).waitFor({ timeout: WITHIN_ONE_POLL });
  assert.equal(await tv.locator("#tv-paciente").textContent(), evil);
  assert.equal(await tv.locator("#tv-paciente script").count(), 0);
  assert.equal(alerted, false);
  await setState(desk, evil, "Atendido", "atendido");
  await tv.close();
  await desk.close();
});

test("la pantalla sigue sola cuando el servidor se detiene y vuelve", async () => {
  const desk = await openDesk();
  await book(desk, { slot: "12:00", name: "Rosa Díaz" });
  await setState(desk, "Rosa Díaz", "Llamar", "confirmado");
  const tv = await app.browser.context.newPage();
  await tv.goto(`${app.server.url}/tv/${token}`);
  await tv.locator("#tv-paciente", { hasText: "Rosa Díaz" }).waitFor();
  assert.equal(await tv.locator("#tv-aviso").isHidden(), true);

  await app.server.stopOnly();
  await tv.locator("#tv-aviso", { hasText: "Sin conexión con el servidor" }).waitFor();
  assert.equal(await tv.locator("#tv-paciente").textContent(), "Rosa Díaz");  // the last state stays
  await app.server.startAgain();
  await tv.locator("#tv-aviso").waitFor({ state: "hidden", timeout: 15000 });

  // After the restart the screen follows the desk again, without a reload.
  await desk.reload();
  await setState(desk, "Rosa Díaz", "Atendido", "atendido");
  await tv.locator("#tv-llamado").waitFor({ state: "hidden", timeout: WITHIN_ONE_POLL });
  await tv.close();
  await desk.close();
});

test("la pantalla pide la voz del llamado una sola vez por llamada", async () => {
  app.run("voz", token);
  const desk = await openDesk();
  await book(desk, { slot: "12:15", name: "Voz Ñandú" });
  await desk.locator(".flash-success", { hasText: "✓ Turno creado exitosamente para Voz Ñandú" }).waitFor();

  const tv = await app.browser.context.newPage();
  const pedidos = [];
  tv.on("response", (r) => { if (/\/voz\/\d+$/.test(r.url())) pedidos.push(r); });
  await tv.goto(`${app.server.url}/tv/${token}`);
  await tv.locator("#tv-proximos li .nombre", { hasText: "Voz Ñandú" }).waitFor();

  await setState(desk, "Voz Ñandú", "Llamar", "confirmado");
  await tv.locator("#tv-paciente", { hasText: "Voz Ñandú" }).waitFor({ timeout: WITHIN_ONE_POLL });
  // Said once (sound is allowed in this browser): the real espeak-ng made the audio.
  await tv.waitForFunction(() => document.body.getAttribute("data-voz-sonadas") === "1", null, { timeout: 20000 });
  assert.equal(pedidos.length, 1);
  assert.equal(pedidos[0].status(), 200);
  assert.equal(pedidos[0].headers()["content-type"], "audio/wav");
  assert.equal(await tv.locator("#tv-activar-sonido").isHidden(), true);
  // Several more polls of the same call ask for nothing more.
  await tv.waitForTimeout(2 * POLL_MS + 500);
  assert.equal(pedidos.length, 1);

  // Called again later: a new call, said again.
  await setState(desk, "Voz Ñandú", "Pendiente", "pendiente");
  await tv.locator("#tv-llamado").waitFor({ state: "hidden", timeout: WITHIN_ONE_POLL });
  await setState(desk, "Voz Ñandú", "Llamar", "confirmado");
  await tv.waitForFunction(() => document.body.getAttribute("data-voz-pedidas") === "2", null, { timeout: WITHIN_ONE_POLL });
  await tv.waitForTimeout(POLL_MS + 500);
  assert.equal(pedidos.length, 2);
  await setState(desk, "Voz Ñandú", "Atendido", "atendido");
  await tv.close();
  await desk.close();
});

test("si el navegador bloquea el sonido, la pantalla ofrece una vez «Activar sonido» y dice el llamado", async () => {
  app.run("voz", token);
  const desk = await openDesk();
  await book(desk, { slot: "12:30", name: "Sin Permiso" });
  const tv = await app.browser.context.newPage();
  // This headless browser lets every page sound; here the page's audio behaves as under the
  // usual rule of browsers: suspended, and resumed only after a touch on the page.
  await tv.addInitScript(() => {
    let tocada = false;
    window.addEventListener("pointerdown", (e) => { if (e.isTrusted) tocada = true; }, true);
    const Real = window.AudioContext;
    window.AudioContext = class extends Real {
      constructor(...args) { super(...args); super.suspend(); }
      resume() { return tocada ? super.resume() : Promise.resolve(); }
    };
  });
  const pedidos = [];
  tv.on("response", (r) => { if (/\/voz\/\d+$/.test(r.url())) pedidos.push(r); });
  await tv.goto(`${app.server.url}/tv/${token}`);
  await tv.locator("#tv-proximos li .nombre", { hasText: "Sin Permiso" }).waitFor();
  assert.equal(await tv.locator("#tv-activar-sonido").isHidden(), true);

  await setState(desk, "Sin Permiso", "Llamar", "confirmado");
  await tv.locator("#tv-activar-sonido").waitFor({ state: "visible", timeout: 20000 });
  assert.equal(await tv.getAttribute("body", "data-voz-sonadas"), null);
  await tv.click("#tv-activar-sonido");
  await tv.waitForFunction(() => document.body.getAttribute("data-voz-sonadas") === "1");
  assert.equal(await tv.locator("#tv-activar-sonido").isHidden(), true);
  assert.equal(pedidos.length, 1);  // played from what was already received
  await setState(desk, "Sin Permiso", "Atendido", "atendido");
  await tv.close();
  await desk.close();
});
