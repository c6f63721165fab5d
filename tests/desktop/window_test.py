#!/usr/bin/env python3
"""The desktop window of `ostrevia`, on a virtual screen (Xvfb) with a window manager (openbox).

Checks that the window is titled "Ostrevia", opens maximised with its minimum size declared,
that the launcher's own server answers on the chosen port, that files the window receives as
attachments (and content it cannot show) land in the user's download folder without replacing an
existing file, as does the text file of recovery codes that the account page's script makes from
the page (static/js/cuenta.js), that closing the window while a backup runs asks first (declined: the window stays
and the backup goes on; accepted: the backup stops, leaving no partial file), and that closing
the window ends the process with status 0.

Then the window onto the clinic's server (OSTREVIA_SERVIDOR): a running `ostrevia-server` behind
an HTTPS proxy with a self-signed certificate. With the certificate's fingerprint the window shows
the server's sign-in page and the program listens on no port of its own; with another
fingerprint nothing reaches the server and the window shows the refusal.

Usage: window_test.py PATH_TO_OSTREVIA PATH_TO_OSTREVIA_SERVER PATH_TO_OSTREVIA_TEST_TOOL
Exits 77 (skipped) when a tool is missing, except under CI=true, where that is a failure.
"""

import hashlib
import http.client
import http.server
import json
import ssl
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
TOOLS = ["Xvfb", "openbox", "xprop", "xdotool", "wmctrl", "openssl"]

REPORT = b"%PDF-1.4\n% informe de prueba\n"
DATA = b"datos que la ventana no puede mostrar\n"
# "Mi cuenta"'s recovery codes, saved by the page's own script (a file made in the page).
CODES = ["AAAA-BBBB-CCCC-DDDD", "EEEE-FFFF-GGGG-HHHH"]
CUENTA_JS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "app",
                         "static", "js", "cuenta.js")
PAGE = ("""<!doctype html><html><head><meta charset="utf-8"><title>Descargas</title></head>
<body><p>Descargas de prueba</p>
<iframe src="/informe"></iframe><iframe src="/datos.bin"></iframe>
<ol id="lista-codigos">""" + "".join(f"<li><code>{c}</code></li>" for c in CODES) + """</ol>
<button type="button" id="descargar-codigos" data-cuenta="ana@clinica.test">Descargar</button>
<script src="/cuenta.js"></script>
<script>document.getElementById("descargar-codigos").click();</script>
</body></html>""").encode()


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
        elif self.path == "/cuenta.js":
            with open(CUENTA_JS, "rb") as f:
                self._answer(f.read(), "text/javascript")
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


class ClinicProxy(http.server.BaseHTTPRequestHandler):
    """The clinic's reverse proxy with TLS: forwards each request to ostrevia-server and notes
    its path."""

    backend_port = 0
    paths = []

    def _forward(self):
        type(self).paths.append(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else None
        headers = {k: v for k, v in self.headers.items() if k.lower() not in ("host", "connection")}
        headers["X-Forwarded-Proto"] = "https"
        headers["X-Forwarded-For"] = self.client_address[0]
        upstream = http.client.HTTPConnection("127.0.0.1", self.backend_port, timeout=20)
        try:
            upstream.request(self.command, self.path, body=body, headers=headers)
            answer = upstream.getresponse()
            data = answer.read()
            self.send_response(answer.status)
            for name, value in answer.getheaders():
                if name.lower() not in ("connection", "transfer-encoding", "content-length"):
                    self.send_header(name, value)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
        finally:
            upstream.close()

    do_GET = _forward
    do_POST = _forward

    def log_message(self, *args):
        pass


def make_certificate(folder):
    """A self-signed certificate for 127.0.0.1 and its SHA-256 fingerprint (AA:BB:... form)."""
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=consultorio-prueba", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True, timeout=60)
    with open(cert) as f:
        der = ssl.PEM_cert_to_DER_cert(f.read())
    digest = hashlib.sha256(der).hexdigest().upper()
    return cert, key, ":".join(digest[i:i + 2] for i in range(0, len(digest), 2))


def listening_ports(pid):
    """TCP ports on which the process `pid` listens (its sockets in state LISTEN)."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                for line in f.readlines()[1:]:
                    fields = line.split()
                    if fields[3] == "0A" and fields[9] in inodes:
                        ports.add(int(fields[1].rsplit(":", 1)[1], 16))
        except OSError:
            pass
    return ports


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


def close_window(env, app, wid, out_path):
    """Closes the window as its close button does; the process must end with status 0. Returns
    what it printed."""
    subprocess.run(["wmctrl", "-i", "-c", wid], env=env, check=True, timeout=20)
    return ended(app, out_path)


def ended(app, out_path):
    """Waits for the program to end with status 0 and returns what it printed."""
    try:
        status = app.wait(timeout=20)
    except subprocess.TimeoutExpired:
        raise Failure("el proceso sigue vivo después de cerrar la ventana")
    with open(out_path) as f:
        output = f.read()
    check(status == 0, f"estado de salida {status}; salida:\n{output}")
    return output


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
            desktop, env = start_desktop(env)
            processes.extend(desktop)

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

            def codes_saved():
                try:
                    with open(os.path.join(downloads, "ostrevia-codigos-recuperacion.txt")) as f:
                        text = f.read()
                except OSError:
                    return False
                return all(c in text for c in CODES) and "ana@clinica.test" in text
            wait_for("los códigos de recuperación en la carpeta de descargas", codes_saved, 30)
            check(saved("informe.pdf", b"anterior"), "la descarga reemplazó un archivo existente")
            leftovers = sorted(set(os.listdir(downloads)) - {"informe.pdf", "informe (1).pdf", "datos.bin",
                                                             "ostrevia-codigos-recuperacion.txt"})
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
            output = ended(app, out_path)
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


def start_desktop(env):
    """Xvfb and openbox; gives the processes and the environment with DISPLAY."""
    processes = []
    xvfb, display = start_xvfb(env)
    processes.append(xvfb)
    check(display.isdigit(), "Xvfb no informó un número de pantalla")
    env = dict(env, DISPLAY=":" + display)
    processes.append(subprocess.Popen(["openbox"], env=env, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL))
    wait_for("openbox", lambda: "window id" in x_output(
        env, "xprop", "-root", "_NET_SUPPORTING_WM_CHECK"), 20)
    return processes, env


def run_clinic_server(ostrevia, ostrevia_server):
    processes = []
    proxy = None
    with tempfile.TemporaryDirectory(prefix="ostrevia-servidor-") as tmp:
        home = os.path.join(tmp, "home")
        runtime = os.path.join(tmp, "run")
        for folder in (home, runtime):
            os.makedirs(folder, mode=0o700)
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": home,
            "XDG_RUNTIME_DIR": runtime,
            "LANG": "C.UTF-8",
        }
        try:
            desktop, env = start_desktop(env)
            processes.extend(desktop)

            # The clinic's server: ostrevia-server behind an HTTPS proxy of its own.
            backend_port = free_port()
            server_dir = os.path.join(tmp, "servidor")
            os.makedirs(server_dir)
            server = subprocess.Popen(
                [ostrevia_server, "--host", "127.0.0.1", "--port", str(backend_port),
                 "--program-dir", server_dir],
                env=dict(env, SECRET_KEY=secrets.token_hex(32)),
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            processes.append(server)

            def answers():
                try:
                    with urllib.request.urlopen(f"http://127.0.0.1:{backend_port}/iniciosesion",
                                                timeout=2) as a:
                        return a.status == 200
                except OSError:
                    return False
            wait_for("ostrevia-server", answers, 60)

            cert, key, fingerprint = make_certificate(tmp)
            ClinicProxy.backend_port = backend_port
            proxy = http.server.ThreadingHTTPServer(("127.0.0.1", 0), ClinicProxy)
            tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            tls.load_cert_chain(cert, key)
            proxy.socket = tls.wrap_socket(proxy.socket, server_side=True)
            threading.Thread(target=proxy.serve_forever, daemon=True).start()
            address = f"https://127.0.0.1:{proxy.server_address[1]}/"

            suppressions = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lsan.supp")

            def open_window(name, huella):
                local_port = free_port()
                program_dir = os.path.join(tmp, "programa-" + name)
                os.makedirs(program_dir)
                app_env = dict(env, LSAN_OPTIONS=f"suppressions={suppressions}:print_suppressions=0",
                               SECRET_KEY=secrets.token_hex(32),
                               OSTREVIA_DESKTOP_PORT=str(local_port),
                               OSTREVIA_PROGRAM_DIR=program_dir,
                               OSTREVIA_SERVIDOR=address,
                               OSTREVIA_SERVIDOR_HUELLA=huella)
                out_path = os.path.join(tmp, name + ".out")
                with open(out_path, "w") as out:
                    app = subprocess.Popen([ostrevia], env=app_env, cwd=tmp, stdout=out,
                                           stderr=subprocess.STDOUT)
                processes.append(app)

                def window():
                    ids = x_output(env, "xdotool", "search", "--onlyvisible", "--name",
                                   "^Ostrevia$").split()
                    return ids[0] if ids else None
                wid = wait_for("la ventana «Ostrevia»", lambda: app.poll() is None and window(), 90)
                return app, wid, local_port, out_path

            # The right fingerprint: the server's sign-in page, with its style sheet, through the
            # proxy; no port of the window's own.
            app, wid, local_port, out_path = open_window("huella-correcta", fingerprint)
            wait_for("la página de inicio de sesión del servidor",
                     lambda: "/iniciosesion" in ClinicProxy.paths and any(
                         p.startswith("/static/") for p in ClinicProxy.paths), 60)
            ports = listening_ports(app.pid)
            check(not ports, f"la ventana abrió puertos propios: {sorted(ports)}")
            with socket.socket() as s:
                check(s.connect_ex(("127.0.0.1", local_port)) != 0,
                      "algo atiende en el puerto local de la ventana")
            close_window(env, app, wid, out_path)

            # Another fingerprint: nothing reaches the server, and the window says why.
            seen = len(ClinicProxy.paths)
            wrong = "AB:" * 31 + "CD"
            app, wid, _, out_path = open_window("huella-incorrecta", wrong)

            def refused():
                with open(out_path) as f:
                    return "No se abrió el servidor de la clínica" in f.read()
            wait_for("el rechazo del certificado", refused, 60)
            check(len(ClinicProxy.paths) == seen,
                  f"con otra huella llegaron pedidos al servidor: {ClinicProxy.paths[seen:]}")
            output = close_window(env, app, wid, out_path)
            check(fingerprint.replace(":", "").lower() in output,
                  f"el rechazo no muestra la huella recibida:\n{output}")
        finally:
            if proxy is not None:
                proxy.shutdown()
                proxy.server_close()
            for p in reversed(processes):
                stop(p)


def main():
    if len(sys.argv) != 4:
        print("uso: window_test.py RUTA_A_OSTREVIA RUTA_A_OSTREVIA_SERVER RUTA_A_OSTREVIA_TEST_TOOL",
              file=sys.stderr)
        return 2
    ostrevia = os.path.abspath(sys.argv[1])
    ostrevia_server = os.path.abspath(sys.argv[2])
    tool = os.path.abspath(sys.argv[3])
    missing = [t for t in TOOLS if shutil.which(t) is None]
    for program in (ostrevia, ostrevia_server, tool):
        if not os.access(program, os.X_OK):
            missing.append(program)
    if missing:
        message = "faltan herramientas para la prueba de la ventana: " + ", ".join(missing)
        if os.environ.get("CI") == "true":
            print("FALLO: " + message + " (scripts/install-deps las instala)", file=sys.stderr)
            return 1
        print("OMITIDA: " + message, file=sys.stderr)
        return SKIPPED
    try:
        run(ostrevia, tool)
        run_clinic_server(ostrevia, ostrevia_server)
    except Failure as e:
        print("FALLO: " + str(e), file=sys.stderr)
        return 1
    print("ventana de escritorio y ventana sobre el servidor de la clínica: correctas")
    return 0


if __name__ == "__main__":
    sys.exit(main())
