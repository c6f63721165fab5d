// Sessions in a real browser: signing out ends the session for good (a copy of the cookie taken
// before opens nothing), and what was typed in a form comes back after the next sign-in.
import assert from "node:assert/strict";
import { test } from "node:test";
import { useApp } from "./support.mjs";

const app = useApp();
const DOCTORA = ["dra.sol@x.test", "medico"];

test("cerrar sesión termina la sesión también para una copia de la cookie", async () => {
  // A fresh sign-in of the doctor, as the server's own store keeps it; a copy is kept.
  const cookie = app.cookie(...DOCTORA);
  await app.browser.context.clearCookies();
  await app.browser.context.addCookies([{ name: "session", value: cookie, url: app.server.url }]);
  const page = await app.browser.context.newPage();
  // The page's own requests (its patient list) end first: an answer still on its way could put
  // back the cookie of the session that signing out ends.
  await page.goto(app.server.url + "/dashboard", { waitUntil: "networkidle" });
  assert.ok(page.url().endsWith("/dashboard"), page.url());

  await page.goto(app.server.url + "/logout");
  assert.ok(page.url().endsWith("/iniciosesion"), page.url());
  assert.match(await page.textContent("main"), /Sesión cerrada correctamente/);

  // The cookie copied before signing out is put back: it opens nothing.
  await app.browser.context.addCookies([{ name: "session", value: cookie, url: app.server.url }]);
  await page.goto(app.server.url + "/dashboard");
  assert.ok(page.url().endsWith("/iniciosesion"), page.url());
  await page.close();
});

test("lo escrito en un formulario vuelve después de iniciar sesión otra vez", async () => {
  await app.browser.context.clearCookies();
  await app.signIn(...DOCTORA);
  const page = await app.browser.context.newPage();
  await page.goto(app.server.url + "/pacientes/nuevo");
  assert.equal(await page.locator(".borrador-aviso").count(), 0);
  await page.fill("#nombre", "Borrador Uno");
  await page.fill("#contacto", "555-0101");

  // The session ends before the form is sent; the doctor signs in again later.
  await app.browser.context.clearCookies();
  await page.goto(app.server.url + "/pacientes/nuevo");
  assert.ok(page.url().endsWith("/iniciosesion"), page.url());
  await app.signIn(...DOCTORA);
  await page.goto(app.server.url + "/pacientes/nuevo");
  const aviso = page.locator(".borrador-aviso");
  await aviso.waitFor();
  assert.match(await aviso.textContent(), /Hay un borrador sin guardar/);
  assert.equal(await page.inputValue("#nombre"), "");
  await page.click("text=Recuperar borrador");
  assert.equal(await page.inputValue("#nombre"), "Borrador Uno");
  assert.equal(await page.inputValue("#contacto"), "555-0101");
  assert.equal(await aviso.count(), 0);

  // Saved: the draft is gone.
  await Promise.all([page.waitForNavigation(), page.click("button[type=submit]")]);
  assert.match(await page.textContent("main"), /Paciente registrado exitosamente/);
  await page.goto(app.server.url + "/pacientes/nuevo");
  assert.equal(await page.locator(".borrador-aviso").count(), 0);
  await page.close();
});
