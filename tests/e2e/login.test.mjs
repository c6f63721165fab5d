import assert from "node:assert/strict";
import { test } from "node:test";
import { useApp } from "./support.mjs";

const app = useApp();

test("la página de inicio lleva al formulario de inicio de sesión", async () => {
  const page = await app.browser.context.newPage();
  const response = await page.goto(app.server.url + "/");
  assert.equal(response.status(), 200);
  assert.equal(new URL(page.url()).pathname, "/iniciosesion");
  assert.equal(await page.title(), "Ostrevia");
  await page.locator("h1", { hasText: "Iniciar sesión" }).waitFor();
  const form = page.locator("form[action='/iniciosesion'][method='post']");
  assert.equal(await form.count(), 1);
  assert.equal(await form.locator("input[name='username'][type='email']").count(), 1);
  assert.equal(await form.locator("input[name='password'][type='password']").count(), 1);
  // The style sheet is served and applied: the card is centred and white.
  const background = await page.locator(".login-card").evaluate((el) => getComputedStyle(el).backgroundColor);
  assert.equal(background, "rgb(255, 255, 255)");
  await page.close();
});

test("el ayudante de JSON convierte una respuesta que no es JSON en un mensaje claro", async () => {
  const page = await app.browser.context.newPage();
  await page.goto(app.server.url + "/iniciosesion");
  await page.waitForFunction(() => window.Ostrevia !== undefined);
  const result = await page.evaluate(() => window.Ostrevia.fetchJSON("/no-existe"));
  assert.equal(result.ok, false);
  assert.equal(result.status, 404);
  assert.match(result.message, /inesperada/);
  const big = await page.evaluate(() =>
    window.Ostrevia.fetchJSON("/iniciosesion", { method: "POST", body: "x".repeat(17 * 1024 * 1024) }));
  assert.equal(big.status, 413);
  assert.match(big.message, /demasiado grande/);
  await page.close();
});
