// The TV device page in a real browser: register a device, open its screen, make its enrolment
// code, edit it (the SSH password untouched, then cleared), change its token, see the state of a
// device that does not answer, and delete it.
import assert from "node:assert/strict";
import { test } from "node:test";
import { freePort, useApp } from "./support.mjs";

const app = useApp({
  // A port on which nothing listens: the devices "at" 127.0.0.1 never answer.
  env: async () => ({ RPI_SSH_PORT: String(await freePort()) }),
  setUp: () => app.signIn("admin@c.test", "admin"),
});

async function submit(page, form) {
  await Promise.all([page.waitForNavigation(), form.locator("button[type=submit]").click()]);
}

async function openDevices(page) {
  await page.goto(app.server.url + "/admin/rpis");
  await page.locator("h1", { hasText: "Televisores de la sala de espera" }).waitFor();
}

function row(page, name) {
  return page.locator("tr.fila-rpi", { hasText: name });
}

function editForm(page, name) {
  return page.locator("details", { has: page.locator("summary", { hasText: `Editar «${name}»` }) });
}

async function screenStatus(path) {
  const res = await fetch(app.server.url + path);
  return res.status;
}

test("el administrador registra, edita, cambia el token y elimina un televisor", async () => {
  const page = await app.browser.context.newPage();
  page.on("dialog", (d) => d.accept());
  await page.goto(app.server.url + "/admin/");
  await Promise.all([page.waitForNavigation(), page.click("nav.mainnav a:text('Televisores')")]);
  assert.equal(new URL(page.url()).pathname, "/admin/rpis");

  // Register.
  await page.fill("#n-nombre", "Sala <Norte>");
  await page.fill("#n-pass", "clave-ssh-secreta");
  await submit(page, page.locator("#form-crear-rpi"));
  await page.locator(".flash-success", { hasText: 'Dispositivo "Sala <Norte>" registrado correctamente. Token generado.' }).waitFor();
  await openDevices(page);
  const token = await row(page, "Sala <Norte>").getAttribute("data-token");
  assert.match(token, /^[A-Za-z0-9_-]{16}$/);
  assert.equal(await row(page, "Sala <Norte>").locator(".estado-rpi").textContent(), "Sin VPN");
  assert.equal((await page.content()).includes("clave-ssh-secreta"), false);

  // Its token opens the screen.
  const tv = await app.browser.context.newPage();
  const shown = await tv.goto(app.server.url + "/tv/" + token);
  assert.equal(shown.status(), 200);
  await tv.close();

  // An enrolment code, shown once on its own page; the list only says one is pending.
  await submit(page, row(page, "Sala <Norte>").locator("form.form-codigo-alta"));
  const code = await page.locator("#codigo-alta").textContent();
  assert.match(code, /^[A-Z2-7]{4}(-[A-Z2-7]{4}){6}$/);
  assert.ok((await page.locator("pre").textContent()).includes(`tv-device-setup https://SERVIDOR ${token} ${code}`));
  await Promise.all([page.waitForNavigation(), page.click("a:text('Volver a Televisores')")]);
  await row(page, "Sala <Norte>").locator(".codigo-pendiente", { hasText: "Código de alta sin usar" }).waitFor();
  assert.equal((await page.content()).includes(code), false);

  // Edit with the password field left empty: the stored password stays (the box to clear it is
  // still offered).
  let form = editForm(page, "Sala <Norte>");
  await form.locator("summary").click();
  assert.equal(await form.locator("input[name=ssh_pass]").inputValue(), "");
  assert.equal(await form.locator("input[name=ssh_pass]").getAttribute("placeholder"), "sin cambios");
  await form.locator("input[name=nombre_visible]").fill("Sala de espera norte");
  await submit(page, form.locator("form"));
  await page.locator(".flash-success", { hasText: "Dispositivo actualizado correctamente" }).waitFor();
  await openDevices(page);
  await row(page, "Sala de espera norte").waitFor();
  form = editForm(page, "Sala <Norte>");
  await form.locator("summary").click();
  assert.equal(await form.locator("input[name=borrar_ssh_pass]").count(), 1);

  // Then cleared.
  await form.locator("input[name=borrar_ssh_pass]").check();
  await submit(page, form.locator("form"));
  await openDevices(page);
  assert.equal(await editForm(page, "Sala <Norte>").locator("input[name=borrar_ssh_pass]").count(), 0);

  // A new token: without a VPN address it is only stored, and the old token is refused.
  const nuevo = "TokenNuevoE2E_01";
  form = editForm(page, "Sala <Norte>");
  await form.locator("summary").click();
  await form.locator("input[name=token]").fill(nuevo);
  await submit(page, form.locator("form"));
  await page.locator(".flash-info", { hasText: "No hay IP asignada. Token actualizado en BD, deberá configurarse manualmente en la TV." }).waitFor();
  assert.equal(await screenStatus("/tv/" + token), 403);
  assert.equal(await screenStatus("/tv/" + nuevo), 200);

  // Delete.
  await openDevices(page);
  await submit(page, row(page, "Sala <Norte>").locator("form.form-eliminar-rpi"));
  await page.locator(".flash-success", { hasText: "Dispositivo eliminado correctamente" }).waitFor();
  assert.equal(await screenStatus("/tv/" + nuevo), 403);
  await openDevices(page);
  assert.equal(await row(page, "Sala <Norte>").count(), 0);
  await page.close();
});

test("un televisor que no responde se muestra sin conexión y su información da el error", async () => {
  const page = await app.browser.context.newPage();
  await openDevices(page);
  await page.fill("#n-nombre", "Apagado");
  await page.fill("#n-vpn", "127.0.0.1");
  await submit(page, page.locator("#form-crear-rpi"));
  await openDevices(page);
  const r = row(page, "Apagado");
  await r.locator(".estado-rpi.offline", { hasText: "Sin conexión" }).waitFor();
  await r.locator("button.boton-info").click();
  const dialog = page.locator("#dialogo-info");
  await dialog.locator("#info-uptime", { hasText: "Error" }).waitFor();
  assert.match(await dialog.locator("#info-logs").textContent(), /^Error de conexión SSH: /);
  await page.click("#info-cerrar");
  assert.equal(await dialog.isVisible(), false);
  await page.close();
});
