// The second sign-in step in Chromium against the real central account server: enrolment on
// "Mi cuenta" with the password and the secret read from the page, the recovery codes downloaded
// from the page, sign-in with a code computed here, and the recovery link.
import assert from "node:assert/strict";
import { createHmac } from "node:crypto";
import { readFileSync } from "node:fs";
import { test } from "node:test";
import { useApp } from "./support.mjs";

const app = useApp({ central: true });

// RFC 6238 with HMAC-SHA1, 30-second steps and 6 digits, from the base32 secret.
function totp(secret, when = Date.now()) {
  const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  let bits = "";
  for (const ch of secret.replace(/\s+/g, "")) bits += alphabet.indexOf(ch).toString(2).padStart(5, "0");
  const key = Buffer.from(bits.match(/.{8}/g).map((b) => parseInt(b, 2)));
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(when / 1000 / 30)));
  const mac = createHmac("sha1", key).update(counter).digest();
  const offset = mac[mac.length - 1] & 0xf;
  const number = (mac.readUInt32BE(offset) & 0x7fffffff) % 1000000;
  return String(number).padStart(6, "0");
}

async function signInWithPassword(page, email, password) {
  await page.goto(app.server.url + "/iniciosesion");
  await page.fill("#username", email);
  await page.fill("#password", password);
  await Promise.all([page.waitForNavigation(), page.click("button[type=submit]")]);
}

test("activar la verificación en dos pasos, iniciar sesión con el código y con un código de recuperación", async () => {
  const { email, password } = app.central.admin;
  const page = await app.browser.context.newPage();
  await signInWithPassword(page, email, password);
  assert.equal(new URL(page.url()).pathname, "/admin/");

  // Enrolment: the QR code and the secret on the page; the code computed from that secret.
  await page.click("nav.mainnav a:text('Mi cuenta')");
  await page.locator("#dos-pasos-estado", { hasText: "Desactivada" }).waitFor();
  await page.fill("#password-activar", password);
  await Promise.all([page.waitForNavigation(), page.click("#form-iniciar-dos-pasos button")]);
  assert.equal(await page.locator("#qr-totp svg path").count(), 1);
  const secret = (await page.locator("#secreto-totp").textContent()).replace(/\s+/g, "");
  assert.match(secret, /^[A-Z2-7]{32}$/);
  await page.fill("#codigo-confirmar", totp(secret));
  await Promise.all([page.waitForNavigation(), page.click("#form-confirmar-dos-pasos button")]);
  await page.locator(".flash-success", { hasText: "Verificación en dos pasos activada" }).waitFor();
  const codes = (await page.locator("#lista-codigos code").allTextContents()).map((c) => c.trim());
  assert.equal(codes.length, 10);

  // "Descargar" builds the text file from the codes on the page.
  const [download] = await Promise.all([page.waitForEvent("download"), page.click("#descargar-codigos")]);
  assert.equal(download.suggestedFilename(), "ostrevia-codigos-recuperacion.txt");
  const text = readFileSync(await download.path(), "utf8");
  for (const c of codes) assert.ok(text.includes(c), c);
  assert.ok(text.includes(email));

  // Shown once: reloading the page lists no codes.
  await page.goto(app.server.url + "/cuenta");
  await page.locator("#dos-pasos-estado", { hasText: "Activada" }).waitFor();
  assert.equal(await page.locator("#lista-codigos").count(), 0);
  await Promise.all([page.waitForNavigation(), page.click("a.logout")]);

  // Sign-in: the password, then the code of the next step (the current one was used to confirm).
  await signInWithPassword(page, email, password);
  assert.equal(new URL(page.url()).pathname, "/iniciosesion");
  await page.locator(".flash-info", { hasText: "Ingrese el código de verificación" }).waitFor();
  const field = page.locator("#codigo");
  assert.equal(await field.getAttribute("autocomplete"), "one-time-code");
  assert.equal(await field.getAttribute("inputmode"), "numeric");
  assert.equal(await page.locator("#password").count(), 0);
  assert.equal(await page.locator(`input[value="${password}"]`).count(), 0);
  await page.fill("#codigo", "000000");
  await Promise.all([page.waitForNavigation(), page.click("#form-codigo button")]);
  await page.locator(".flash-danger", { hasText: "Código de verificación incorrecto" }).waitFor();
  await page.fill("#codigo", totp(secret, Date.now() + 30000));
  await Promise.all([page.waitForNavigation(), page.click("#form-codigo button")]);
  assert.equal(new URL(page.url()).pathname, "/admin/");
  await page.locator("td", { hasText: email }).first().waitFor();
  await Promise.all([page.waitForNavigation(), page.click("a.logout")]);

  // The recovery link: one of the codes, once.
  await signInWithPassword(page, email, password);
  await Promise.all([page.waitForNavigation(), page.click("#usar-recuperacion")]);
  await page.locator("label[for=codigo]", { hasText: "Código de recuperación" }).waitFor();
  await page.fill("#codigo", codes[0]);
  await Promise.all([page.waitForNavigation(), page.click("#form-codigo button")]);
  assert.equal(new URL(page.url()).pathname, "/admin/");
  await page.close();
});
