// Shared pieces of the browser tests: the real ostrevia-server on a free port with a fresh
// program folder, the real central account server, Debian's Chromium driven by playwright-core,
// the test tool that seeds the server's data folder, and useApp(), which gives the tests of a file
// all of them with signed-in pages per role.
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { after, before } from "node:test";
import { chromium } from "playwright-core";

const serverBin = process.env.OSTREVIA_SERVER_BIN;
const chromiumBin = process.env.OSTREVIA_CHROMIUM || "/usr/bin/chromium";

// A port of 127.0.0.1 that was free a moment ago: nothing listens there.
export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on("error", reject);
  });
}

async function waitForPort(port, deadlineMs) {
  const end = Date.now() + deadlineMs;
  while (Date.now() < end) {
    const ok = await new Promise((resolve) => {
      const s = net.connect(port, "127.0.0.1");
      s.once("connect", () => { s.destroy(); resolve(true); });
      s.once("error", () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`el servidor no abrió el puerto ${port}`);
}

export async function startServer(extraEnv = {}) {
  if (!serverBin) throw new Error("OSTREVIA_SERVER_BIN no está definido");
  const dir = mkdtempSync(path.join(os.tmpdir(), "ostrevia-e2e-"));
  const port = await freePort();
  const env = { ...process.env, SECRET_KEY: "e2e-secret", ...extraEnv };
  let child;
  let output = "";
  async function spawnServer() {
    child = spawn(serverBin, ["--port", String(port), "--program-dir", dir], {
      env, stdio: ["ignore", "pipe", "pipe"],
    });
    child.stdout.on("data", (d) => { output += d; });
    child.stderr.on("data", (d) => { output += d; });
    try {
      await waitForPort(port, 15000);
    } catch (e) {
      child.kill("SIGKILL");
      throw new Error(`${e.message}\n${output}`);
    }
  }
  async function stopServer() {
    const done = new Promise((r) => child.once("exit", r));
    child.kill("SIGTERM");
    await done;
  }
  await spawnServer();
  return {
    url: `http://127.0.0.1:${port}`,
    dir,
    env,
    output: () => output,
    // Stops the server and starts it again on the same port and data folder.
    async restart(pauseMs = 0) {
      await stopServer();
      if (pauseMs > 0) await new Promise((r) => setTimeout(r, pauseMs));
      await spawnServer();
    },
    async stopOnly() { await stopServer(); },
    async startAgain() { await spawnServer(); },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) await stopServer();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

export async function launchBrowser(extraArgs = []) {
  const profile = mkdtempSync(path.join(os.tmpdir(), "ostrevia-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumBin,
    headless: true,
    viewport: { width: 1280, height: 800 },
    args: [
      "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      ...extraArgs,
    ],
  });
  // Every page reports what the content security policy refused: a test fails on any of them.
  const violations = [];
  const watch = (page) => page.on("console", (msg) => {
    if (/Content Security Policy/i.test(msg.text())) violations.push(`${page.url()}: ${msg.text()}`);
  });
  context.pages().forEach(watch);
  context.on("page", watch);
  return {
    context,
    violations,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
      if (violations.length > 0) {
        throw new Error(`la política de seguridad rechazó contenido:\n${violations.join("\n")}`);
      }
    },
  };
}

// The real central account server on a free port with a fresh data folder. On its first start
// it creates the clinic "default" and an administrator, whose password it writes to a file.
export async function startCentral() {
  const bin = process.env.OSTREVIA_CENTRAL_BIN;
  if (!bin) throw new Error("OSTREVIA_CENTRAL_BIN no está definido");
  const dir = mkdtempSync(path.join(os.tmpdir(), "ostrevia-e2e-central-"));
  const port = await freePort();
  const child = spawn(bin, ["--data-dir", dir, "servir", "--inicializar-si-vacio"], {
    env: { ...process.env, CENTRAL_HOST: "127.0.0.1", CENTRAL_PORT: String(port) },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  child.stdout.on("data", (d) => { output += d; });
  child.stderr.on("data", (d) => { output += d; });
  try {
    await waitForPort(port, 15000);
  } catch (e) {
    child.kill("SIGKILL");
    throw new Error(`${e.message}\n${output}`);
  }
  const { readFileSync } = await import("node:fs");
  const credentials = readFileSync(path.join(dir, "admin-inicial.txt"), "utf8");
  const email = /Email: (.+)/.exec(credentials)[1].trim();
  const password = /Contraseña: (.+)/.exec(credentials)[1].trim();
  return {
    url: `http://127.0.0.1:${port}`,
    admin: { email, password },
    async stop() {
      const done = new Promise((r) => child.once("exit", r));
      child.kill("SIGTERM");
      await done;
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The test tool (OSTREVIA_TEST_TOOL, build/tests/ostrevia-test-tool) on the data folder of
// `server`: session cookies, doctors, patients, appointments and devices. Gives the last line of
// its output (the stores may print lines of their own first).
export function runTool(server, command, ...args) {
  const tool = process.env.OSTREVIA_TEST_TOOL;
  if (!tool) throw new Error("OSTREVIA_TEST_TOOL no está definido");
  const out = execFileSync(tool, [command, server.dir, ...args], { env: server.env }).toString().trim();
  return out.split("\n").pop();
}

// What the tests of one file share, started before them and stopped after them: the real central
// account server when `central` is set (the server then signs in against it), the server with a
// fresh program folder and `env` (an object, or a function that gives one, called when the server
// starts), and one Chromium with `browserArgs`; then `setUp(app)`, the file's own preparation
// (the runner does not wait for one top-level `before` hook before it starts the next).
export function useApp({ env = {}, central = false, browserArgs = [], setUp = async () => {} } = {}) {
  const app = {
    central: undefined,
    server: undefined,
    browser: undefined,
    get url() { return this.server.url; },
    // The test tool on this server's data folder.
    run(command, ...args) { return runTool(this.server, command, ...args); },
    // A session cookie of `user` signed in with `role`; `more`: the tool's further arguments
    // (the clinic, a secretary's doctor).
    cookie(user, role, ...more) { return this.run("cookie", user, role, ...more); },
    // Signs a browser context in (the shared browser's unless another is given). The cookie is
    // the context's: every page of it is that user's from then on.
    async signIn(user, role, { context = this.browser.context, more = [] } = {}) {
      await context.addCookies([{ name: "session", value: this.cookie(user, role, ...more), url: this.server.url }]);
    },
    // A new page of the shared browser, signed in as `user` with `role`.
    async pageAs(user, role) {
      await this.signIn(user, role);
      return this.browser.context.newPage();
    },
  };
  before(async () => {
    if (central) app.central = await startCentral();
    const extra = typeof env === "function" ? await env() : env;
    app.server = await startServer({ ...(app.central ? { LICENSE_SERVER_URL: app.central.url } : {}), ...extra });
    app.browser = await launchBrowser(browserArgs);
    await setUp(app);
  });
  after(async () => {
    await app.browser?.close();
    await app.server?.stop();
    await app.central?.stop();
  });
  return app;
}
