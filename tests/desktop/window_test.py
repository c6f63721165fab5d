#!/usr/bin/env python3
"""The desktop window of `ostrevia`, on a virtual screen (Xvfb) with a window manager (openbox).

Checks that the window is titled "Ostrevia", opens maximised with its minimum size declared,
that the launcher's own server answers on the chosen port, that files the window receives as
attachments (and content it cannot show) land in the user's download folder without replacing an
existing file, that closing the window while a backup runs asks first (declined: the window stays
and the backup goes on; accepted: the backup stops, leaving no partial file), and that closing
the window ends the process with status 0.

Usage: window_test.py PATH_TO_OSTREVIA PATH_TO_OSTREVIA_TEST_TOOL
Exits 77 (skipped) when a tool is missing, except under CI=true, where that is a failure.
"""

import http.server
import json
import os
import secrets
import select
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

SKIPPED = 77
TOOLS = ["Xvfb", "openbox", "xprop", "xdotool", "wmctrl"]

REPORT = b"%PDF-1.4\n% informe de prueba\n"
DATA = b"datos que la ventana no puede mostrar\n"
PAGE = b"""<!doctype html><html><head><meta charset="utf-8"><title>Descargas</title></head>
<body><p>Descargas de prueba</p>
<iframe src="/informe"></iframe><iframe src="/datos.bin"></iframe></body></html>"""


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_for(what, probe, limit):
    """Polls `probe` until it gives a true value; fails with `what` after `limit` seconds."""
    deadline = time.monotonic() + limit
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"tiempo agotado esperando: {what}")
        time.sleep(0.1)


class AttachmentPages(http.server.BaseHTTPRequestHandler):
    """A page with two frames: one answer sent as an attachment, one of a type no view shows."""

    def do_GET(self):
        if self.path == "/":
            self._answer(PAGE, "text/html; charset=utf-8")
        elif self.path == "/informe":
            self._answer(REPORT, "application/pdf", 'attachment; filename="informe.pdf"')
        elif self.path == "/datos.bin":
            self._answer(DATA, "application/x-ostrevia-prueba")
        else:
            self.send_error(404)

    def do_POST(self):
        """The central server's backup store on a slow line: 16 KiB every 50 ms."""
        if self.path != "/api/backups/c1/upload":
            self.send_error(404)
            return
        left = int(self.headers.get("Content-Length", "0"))
        while left > 0:
            chunk = self.rfile.read(min(left, 16384))
            if not chunk:
                return  # the sender gave up
            left -= len(chunk)
            time.sleep(0.05)
        self._answer(b'{"success": true}', "application/json")

    def _answer(self, body, content_type, disposition=None):
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        if disposition:
            self.send_header("Content-Disposition", disposition)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def x_output(env, *args):
    done = subprocess.run(args, env=env, capture_output=True, text=True, timeout=20)
    return done.stdout if done.returncode == 0 else ""


def start_xvfb(env):
    """Xvfb on a display number it picks itself (-displayfd), so parallel runs never collide."""
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
        pass_fds=(write_end,), env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    deadline = time.monotonic() + 20
    while not number.endswith(b"\n") and time.monotonic() < deadline:
        ready, _, _ = select.select([read_end], [], [], 0.5)
        if ready:
            chunk = os.read(read_end, 16)
            if not chunk:
                break
            number += chunk
    os.close(read_end)
    return xvfb, number.strip().decode()


def stop(process):
    if process is not None and process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def make_database(path, mib):
    db = sqlite3.connect(path)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("CREATE TABLE filas (b BLOB)")
    db.executemany("INSERT INTO filas VALUES (randomblob(65536))", [()] * (16 * mib))
    db.commit()
    db.close()


def dialog(env):
    ids = x_output(env, "xdotool", "search", "--onlyvisible", "--name", "^Cerrar Ostrevia$").split()
    return ids[0] if ids else None


def press(env, window, keys):
    """Types `keys` into `window` as the keyboard would (GTK ignores synthetic key events)."""
    subprocess.run(["xdotool", "windowactivate", "--sync", window], env=env, timeout=20)
    subprocess.run(["xdotool", "key", "--clearmodifiers", keys], env=env, check=True, timeout=20)


def run(ostrevia, tool):
    processes = []
    httpd = None
    with tempfile.TemporaryDirectory(prefix="ostrevia-window-") as tmp:
        home = os.path.join(tmp, "home")
        config_home = os.path.join(tmp, "config")
        runtime = os.path.join(tmp, "run")
        downloads = os.path.join(home, "descargas-prueba")
        for folder in (home, config_home, runtime):
            os.makedirs(folder, mode=0o700)
        # The desktop's configured download folder, which does not exist yet.
        with open(os.path.join(config_home, "user-dirs.dirs"), "w") as f:
            f.write('XDG_DOWNLOAD_DIR="$HOME/descargas-prueba"\n')

        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": home,
            "XDG_CONFIG_HOME": config_home,
            "XDG_RUNTIME_DIR": runtime,
            "LANG": "C.UTF-8",
        }
        try:
            xvfb, display = start_xvfb(env)
            processes.append(xvfb)
            check(display.isdigit(), "Xvfb no informó un número de pantalla")
            env["DISPLAY"] = ":" + display

            processes.append(subprocess.Popen(["openbox"], env=env, stdout=subprocess.DEVNULL,
                                              stderr=subprocess.DEVNULL))
            wait_for("openbox", lambda: "window id" in x_output(
                env, "xprop", "-root", "_NET_SUPPORTING_WM_CHECK"), 20)

            httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), AttachmentPages)
            threading.Thread(target=httpd.serve_forever, daemon=True).start()
            # A file of the same name is already there: it must stay as it is.
            os.makedirs(downloads)
            with open(os.path.join(downloads, "informe.pdf"), "wb") as f:
                f.write(b"anterior")

            port = free_port()
            program_dir = os.path.join(tmp, "programa")
            os.makedirs(program_dir)
            # The main database, whose cloud upload below takes far longer than the test.
            make_database(os.path.join(program_dir, "historia_clinica.db"), 16)
            secret_key = secrets.token_hex(32)
            # A sanitizer build must not fail on the toolkit's own memory kept until exit.
            suppressions = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lsan.supp")
            app_env = dict(env, LSAN_OPTIONS=f"suppressions={suppressions}:print_suppressions=0",
                           SECRET_KEY=secret_key,
                           LICENSE_SERVER_URL=f"http://127.0.0.1:{httpd.server_address[1]}",
                           OSTREVIA_DESKTOP_PORT=str(port),
                           OSTREVIA_PROGRAM_DIR=program_dir,
                           OSTREVIA_DESKTOP_URL=f"http://127.0.0.1:{httpd.server_address[1]}/")
            out_path = os.path.join(tmp, "ostrevia.out")
            with open(out_path, "w") as out:
                app = subprocess.Popen([ostrevia], env=app_env, cwd=tmp, stdout=out,
                                       stderr=subprocess.STDOUT)
            processes.append(app)

            def window():
                ids = x_output(env, "xdotool", "search", "--onlyvisible", "--name", "^Ostrevia$").split()
                return ids[0] if ids else None
            wid = wait_for("la ventana «Ostrevia»", lambda: app.poll() is None and window(), 90)

            title = x_output(env, "xprop", "-id", wid, "_NET_WM_NAME")
            check('"Ostrevia"' in title, f"título inesperado: {title!r}")
            state = wait_for("la ventana maximizada", lambda: (
                lambda s: s if "_NET_WM_STATE_MAXIMIZED_VERT" in s
                and "_NET_WM_STATE_MAXIMIZED_HORZ" in s else None)(
                    x_output(env, "xprop", "-id", wid, "_NET_WM_STATE")), 20)
            hints = x_output(env, "xprop", "-id", wid, "WM_NORMAL_HINTS")
            check("minimum size: 1024 by 768" in hints, f"tamaño mínimo inesperado: {hints!r} {state!r}")

            # The launcher's own server, on the port it was given, serves the sign-in page.
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=10) as answer:
                page = answer.read().decode()
                check(answer.url.endswith("/iniciosesion"), f"/ llevó a {answer.url}")
                check('name="password"' in page, "la página de inicio de sesión no tiene su formulario")

            def saved(name, content):
                path = os.path.join(downloads, name)
                try:
                    with open(path, "rb") as f:
                        return f.read() == content
                except OSError:
                    return False
            wait_for("informe (1).pdf en la carpeta de descargas",
                     lambda: saved("informe (1).pdf", REPORT), 30)
            wait_for("datos.bin en la carpeta de descargas", lambda: saved("datos.bin", DATA), 30)
            check(saved("informe.pdf", b"anterior"), "la descarga reemplazó un archivo existente")
            leftovers = sorted(set(os.listdir(downloads)) - {"informe.pdf", "informe (1).pdf", "datos.bin"})
            check(not leftovers, f"archivos de más en la carpeta de descargas: {leftovers}")

            # A backup job uploading to the slow store, started as the backup page starts it.
            tool_env = dict(env, SECRET_KEY=secret_key)
            subprocess.run([tool, "nube", program_dir, "c1"], env=tool_env, check=True, timeout=60)
            cookie = subprocess.run([tool, "cookie", program_dir, "admin@x.test", "admin", "c1"],
                                    env=tool_env, check=True, timeout=60, capture_output=True,
                                    text=True).stdout.strip().splitlines()[-1]
            request = urllib.request.Request(f"http://127.0.0.1:{port}/admin/api/trabajos/backup",
                                             data=b"", method="POST",
                                             headers={"Cookie": "session=" + cookie})
            with urllib.request.urlopen(request, timeout=10) as answer:
                job = json.loads(answer.read().decode())["id"]

            def job_state():
                request = urllib.request.Request(
                    f"http://127.0.0.1:{port}/admin/api/trabajos/{job}",
                    headers={"Cookie": "session=" + cookie})
                with urllib.request.urlopen(request, timeout=10) as answer:
                    return json.loads(answer.read().decode())

            wait_for("la subida en curso", lambda: any(
                p["nombre"].startswith("Subida de") and p["hechos"] > 0
                for p in job_state()["pasos"]), 60)

            # Closing asks first; "Seguir trabajando" (Escape) keeps the window and the job.
            subprocess.run(["wmctrl", "-i", "-c", wid], env=env, check=True, timeout=20)
            asking = wait_for("la pregunta antes de cerrar", lambda: dialog(env), 20)
            press(env, asking, "Escape")
            wait_for("la pregunta cerrada", lambda: dialog(env) is None, 20)
            time.sleep(1)
            check(app.poll() is None, "el programa terminó al rechazar el cierre")
            check(window() == wid, "la ventana se cerró al rechazar el cierre")
            check(job_state()["estado"] == "en_curso", "el trabajo no siguió")

            # Accepted: the backup stops within seconds and the process ends with status 0.
            subprocess.run(["wmctrl", "-i", "-c", wid], env=env, check=True, timeout=20)
            asking = wait_for("la pregunta antes de cerrar", lambda: dialog(env), 20)
            press(env, asking, "alt+c")
            try:
                status = app.wait(timeout=20)
            except subprocess.TimeoutExpired:
                raise Failure("el proceso sigue vivo después de cerrar la ventana")
            with open(out_path) as f:
                output = f.read()
            check(status == 0, f"estado de salida {status}; salida:\n{output}")
            check("ADVERTENCIA" not in output, f"el servidor no respondió a tiempo:\n{output}")
            backups = os.path.join(program_dir, "backups")
            leftovers = [n for n in os.listdir(backups) if n.endswith((".part", ".enc"))]
            check(not leftovers, f"archivos a medias en las copias: {leftovers}")
            with sqlite3.connect(os.path.join(program_dir, ".trabajos.db")) as record:
                state = record.execute("SELECT estado FROM trabajos WHERE id = ?", (job,)).fetchone()
            check(state == ("interrumpido",), f"estado del trabajo al cerrar: {state}")
        finally:
            if httpd is not None:
                httpd.shutdown()
                httpd.server_close()
            for p in reversed(processes):
                stop(p)


def main():
    if len(sys.argv) != 3:
        print("uso: window_test.py RUTA_A_OSTREVIA RUTA_A_OSTREVIA_TEST_TOOL", file=sys.stderr)
        return 2
    ostrevia = os.path.abspath(sys.argv[1])
    tool = os.path.abspath(sys.argv[2])
    missing = [t for t in TOOLS if shutil.which(t) is None]
    if not os.access(ostrevia, os.X_OK):
        missing.append(ostrevia)
    if missing:
        message = "faltan herramientas para la prueba de la ventana: " + ", ".join(missing)
        if os.environ.get("CI") == "true":
            print("FALLO: " + message + " (scripts/install-deps las instala)", file=sys.stderr)
            return 1
        print("OMITIDA: " + message, file=sys.stderr)
        return SKIPPED
    try:
        run(ostrevia, tool)
    except Failure as e:
        print("FALLO: " + str(e), file=sys.stderr)
        return 1
    print("ventana de escritorio: correcta")
    return 0


if __name__ == "__main__":
    sys.exit(main())
