// The long-list pages in Debian's Chromium (playwright-core of the browser tests): the doctor's
// dashboard with 10,000 patients, the desk with 4,500 appointments and the administration
// dashboard with the same 10,000 patients. For each, from navigation to: the server's answer,
// the first paint (the server's first rows), the whole list drawn by the page, and the load
// event; median of the runs after one warm-up. Figures only; nothing is asserted. With
// OSTREVIA_BENCH_DIEZ_ANIOS_SQLITE, on the ten-year data set instead (see below).
//   node bench/navegador_bench.mjs build/ostrevia-server build/tests/ostrevia-test-tool [runs]
// (tests/e2e/node_modules must exist: `npm ci` in tests/e2e, as scripts/test does).
import { execFileSync } from "node:child_process";
import { copyFileSync, mkdirSync, rmSync } from "node:fs";
import path from "node:path";

const [serverBin, toolBin, runsArg] = process.argv.slice(2);
if (!serverBin || !toolBin) {
  console.error("uso: node bench/navegador_bench.mjs RUTA/ostrevia-server RUTA/ostrevia-test-tool [vueltas]");
  process.exit(2);
}
process.env.OSTREVIA_SERVER_BIN = path.resolve(serverBin);
const runs = Number(runsArg) || 7;
const { launchBrowser, startServer } = await import("../tests/e2e/support.mjs");

const server = await startServer();
function tool(...args) {
  return execFileSync(path.resolve(toolBin), [args[0], server.dir, ...args.slice(1)], { env: server.env })
    .toString().trim().split("\n").pop();
}
function fecha(dias) {
  const d = new Date();
  d.setDate(d.getDate() + dias);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
}

// With OSTREVIA_BENCH_DIEZ_ANIOS_SQLITE (a file the ten-year benchmarks write: see
// bench/diez_anios.hpp), the clinic database is that data set instead, measured for its first
// doctor (10,000 patients; the desk shows its 30 days of five doctors).
const diezAnios = process.env.OSTREVIA_BENCH_DIEZ_ANIOS_SQLITE;
const MEDICO = diezAnios ? "medico00@diez.example" : "bench@x.test";
tool("medico", MEDICO, "Dra. Bench", "Consultorio 1");
if (diezAnios) {
  // The clinic "default" of the sessions below: its database in the data folder.
  mkdirSync(path.join(server.dir, "data"), { recursive: true });
  const base = path.join(server.dir, "data", "tenant_default.db");
  await server.stopOnly();
  for (const sufijo of ["-wal", "-shm"]) rmSync(base + sufijo, { force: true });
  copyFileSync(diezAnios, base);
  await server.startAgain();
} else {
  tool("pacientes", MEDICO, "10000");
  for (let d = 0; d < 30; d++) tool("turnos", fecha(d), MEDICO, "150");  // 4,500 on the desk page
}

const browser = await launchBrowser();
const cookies = {
  medico: tool("cookie", MEDICO, "medico"),
  secretaria: tool("cookie", "sec@x.test", "secretaria"),
  admin: tool("cookie", "admin@x.test", "admin"),
};

async function medir(ruta, rol) {
  const context = browser.context;
  await context.clearCookies();
  await context.addCookies([{ name: "session", value: cookies[rol], url: server.url }]);
  const page = await context.newPage();
  const out = [];
  for (let i = 0; i <= runs; i++) {
    await page.goto(server.url + ruta, { waitUntil: "load" });
    await page.waitForFunction(() => performance.getEntriesByName("ostrevia-lista-completa").length > 0, null,
                               { timeout: 60000 });
    // One more frame: the list's rows are painted.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
    const t = await page.evaluate(() => {
      const nav = performance.getEntriesByType("navigation")[0];
      const fcp = performance.getEntriesByName("first-contentful-paint")[0];
      const lista = performance.getEntriesByName("ostrevia-lista-completa")[0];
      return {
        respuesta: nav.responseEnd,
        filas: fcp ? fcp.startTime : NaN,
        lista: lista.startTime,
        carga: nav.loadEventEnd,
        bytes: nav.transferSize,
        filasEnDocumento: document.querySelectorAll("table.lista-virtual tbody tr").length,
      };
    });
    if (i > 0) out.push(t);  // the first run warms the server and the browser
  }
  await page.close();
  const mediana = (k) => {
    const v = out.map((x) => x[k]).sort((a, b) => a - b);
    return v[Math.floor(v.length / 2)];
  };
  return { respuesta: mediana("respuesta"), filas: mediana("filas"), lista: mediana("lista"),
           carga: mediana("carga"), kb: mediana("bytes") / 1024, tr: mediana("filasEnDocumento") };
}

const paginas = [
  ["/dashboard", "medico", "Inicio del médico, 10.000 pacientes"],
  ["/turnero", "secretaria", diezAnios ? "Turnero, 30 días de cinco médicos" : "Turnero, 4.500 turnos"],
  ["/admin/", "admin", diezAnios ? "Administración, 50.000 pacientes" : "Administración, 10.000 pacientes"],
];
console.log(`Chromium de Debian, ${runs} vueltas por página (mediana, ms desde la navegación):`);
console.log("página                                  respuesta  primeras filas  lista completa  evento load    KiB  <tr>");
for (const [ruta, rol, nombre] of paginas) {
  const r = await medir(ruta, rol);
  console.log(`${nombre.padEnd(38)} ${r.respuesta.toFixed(0).padStart(9)} ${r.filas.toFixed(0).padStart(15)} ` +
              `${r.lista.toFixed(0).padStart(15)} ${r.carga.toFixed(0).padStart(12)} ${r.kb.toFixed(0).padStart(6)} ${String(r.tr).padStart(5)}`);
}
console.log(diezAnios ? "Objetivo a diez años: primeras filas en menos de 200 ms."
                      : "Objetivo: primeras filas en menos de 300 ms.");
await browser.close();
await server.stop();
