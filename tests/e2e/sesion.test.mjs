// Sessions in a real browser: signing out ends the session for good (a copy of the cookie taken
// before opens nothing), and what was typed in a form comes back after the next sign-in.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { after, before, test } from "node:test";
import { launchBrowser, startServer } from "./support.mjs";

const tool = process.env.OSTREVIA_TEST_TOOL;
let server;
let browser;

// A fresh sign-in of the doctor, as the server's own store keeps it.
function signIn() {
  if (!tool) throw new Error("OSTREVIA_TEST_TOOL no está definido");
  const out = execFileSync(tool, ["cookie", server.dir, "dra.sol@x.test", "medico"], { env: server.env });
  return out.toString().trim().split("\n").pop();
}

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

test("cerrar sesión termina la sesión también para una copia de la cookie", async () => {
  const cookie = signIn();
  await browser.context.clearCookies();
  await browser.context.addCookies([{ name: "session", value: cookie, url: server.url }]);
  const page = await browser.context.newPage();
  // The page's own requests (its patient list) end first: an answer still on its way could put
  // back the cookie of the session that signing out ends.
  await page.goto(server.url + "/dashboard", { waitUntil: "networkidle" });
  assert.ok(page.url().endsWith("/dashboard"), page.url());

  await page.goto(server.url + "/logout");
  assert.ok(page.url().endsWith("/iniciosesion"), page.url());
  assert.match(await page.textContent("main"), /Sesión cerrada correctamente/);

  // The cookie copied before signing out is put back: it opens nothing.
  await browser.context.addCookies([{ name: "session", value: cookie, url: server.url }]);
  await page.goto(server.url + "/dashboard");
  assert.ok(page.url().endsWith("/iniciosesion"), page.url());
  await page.close();
});

test("lo escrito en un formulario vuelve después de iniciar sesión otra vez", async () => {
  await browser.context.clearCookies();
  await browser.context.addCookies([{ name: "session", value: signIn(), url: server.url }]);
  const page = await browser.context.newPage();
  await page.goto(server.url + "/pacientes/nuevo");
  assert.equal(await page.locator(".borrador-aviso").count(), 0);
  await page.fill("#nombre", "Borrador Uno");
  await page.fill("#contacto", "555-0101");

  // The session ends before the form is sent; the doctor signs in again later.
  await browser.context.clearCookies();
  await page.goto(server.url + "/pacientes/nuevo");
  assert.ok(page.url().endsWith("/iniciosesion"), page.url());
  await browser.context.addCookies([{ name: "session", value: signIn(), url: server.url }]);
  await page.goto(server.url + "/pacientes/nuevo");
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
  await page.goto(server.url + "/pacientes/nuevo");
  assert.equal(await page.locator(".borrador-aviso").count(), 0);
  await page.close();
});
