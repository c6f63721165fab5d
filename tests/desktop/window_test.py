#!/usr/bin/env python3
"""The desktop window of `ostrevia`, on a virtual screen (Xvfb) with a window manager (openbox).

Checks that the window is titled "Ostrevia", opens maximised with its minimum size declared,
that the launcher's own server answers on the chosen port, that files the window receives as
attachments (and content it cannot show) land in the user's download folder without replacing an
existing file, and that closing the window ends the process with status 0.

Usage: window_test.py PATH_TO_OSTREVIA
Exits 77 (skipped) when a tool is missing, except under CI=true, where that is a failure.
"""

import http.server
import os
import secrets
import select
import shutil
import socket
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


def run(ostrevia):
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
            # A sanitizer build must not fail on the toolkit's own memory kept until exit.
            suppressions = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lsan.supp")
            app_env = dict(env, LSAN_OPTIONS=f"suppressions={suppressions}:print_suppressions=0",
                           SECRET_KEY=secrets.token_hex(32),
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

            # Closing the window (as its close button does) ends the process with status 0.
            subprocess.run(["wmctrl", "-i", "-c", wid], env=env, check=True, timeout=20)
            try:
                status = app.wait(timeout=20)
            except subprocess.TimeoutExpired:
                raise Failure("el proceso sigue vivo después de cerrar la ventana")
            with open(out_path) as f:
                output = f.read()
            check(status == 0, f"estado de salida {status}; salida:\n{output}")
            check("ADVERTENCIA" not in output, f"el servidor no respondió a tiempo:\n{output}")
        finally:
            if httpd is not None:
                httpd.shutdown()
                httpd.server_close()
            for p in reversed(processes):
                stop(p)


def main():
    if len(sys.argv) != 2:
        print("uso: window_test.py RUTA_A_OSTREVIA", file=sys.stderr)
        return 2
    ostrevia = os.path.abspath(sys.argv[1])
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
        run(ostrevia)
    except Failure as e:
        print("FALLO: " + str(e), file=sys.stderr)
        return 1
    print("ventana de escritorio: correcta")
    return 0


if __name__ == "__main__":
    sys.exit(main())
