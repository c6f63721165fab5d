import assert from "node:assert/strict";
import { test } from "node:test";
import { useApp } from "./support.mjs";

const app = useApp({ central: true });

async function signIn(page, email, password) {
  await page.goto(app.server.url + "/iniciosesion");
  await page.fill("input[name=username]", email);
  await page.fill("input[name=password]", password);
  await Promise.all([page.waitForNavigation(), page.click("button[type=submit]")]);
}

test("el administrador crea una clínica y un médico, y el médico inicia sesión", async () => {
  const page = await app.browser.context.newPage();
  page.on("dialog", (d) => d.accept());
  await signIn(page, app.central.admin.email, app.central.admin.password);
  assert.equal(new URL(page.url()).pathname, "/admin/");
  await page.locator(".flash-success", { hasText: "Bienvenido, conectado a" }).waitFor();
  await page.locator("td", { hasText: app.central.admin.email }).first().waitFor();

  // A new clinic, then a doctor in it from its detail page.
  await page.fill("#nc-nombre", "Sucursal <Norte> & Cía");
  await Promise.all([page.waitForNavigation(), page.click("form:has(#nc-nombre) button[type=submit]")]);
  const link = page.locator("main a", { hasText: "Sucursal <Norte> & Cía" });
  await link.waitFor();
  await Promise.all([page.waitForNavigation(), link.click()]);
  assert.match(new URL(page.url()).pathname, /^\/admin\/clinicas\/sucursal_norte__ca_[0-9a-f]{6}$/);
  await page.fill("#d-username", "medica@norte.test");
  await page.fill("#d-password", "clave-medica-1");
  await page.fill("#d-notas", "Dra. Norte");
  await Promise.all([page.waitForNavigation(), page.click("form:has(#d-username) button[type=submit]")]);
  await page.locator(".flash-success", { hasText: "Doctor medica@norte.test creado exitosamente" }).waitFor();
  await page.locator("td", { hasText: "medica@norte.test" }).waitFor();

  // The new-user form shows the fields of the chosen role only.
  await page.goto(app.server.url + "/admin/");
  await page.selectOption("#nu-role", "secretaria");
  assert.equal(await page.locator("#nu-consultorio").isVisible(), false);
  assert.equal(await page.locator("#nu-medico").isVisible(), true);

  // Sign out, then the doctor signs in and lands on her dashboard.
  await Promise.all([page.waitForNavigation(), page.click("a.logout")]);
  assert.equal(new URL(page.url()).pathname, "/iniciosesion");
  await page.locator(".flash-info", { hasText: "Sesión cerrada correctamente" }).waitFor();
  await signIn(page, "medica@norte.test", "clave-medica-1");
  assert.equal(new URL(page.url()).pathname, "/dashboard");
  await page.locator(".userbox", { hasText: "Dra. Norte" }).waitFor();
  await page.close();
});
