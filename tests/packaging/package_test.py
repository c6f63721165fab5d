#!/usr/bin/env python3
"""The Debian packages that scripts/package builds (ostrevia and ostrevia-central).

  package_test.py lintian BUILD_DIR   lintian reports no error on either package
  package_test.py run BUILD_DIR       contents and control data of each package; the extracted
                                      ostrevia-server and ostrevia-central start on free ports
                                      with temporary data folders and answer
  package_test.py units BUILD_DIR     systemd-analyze verify accepts the unit files (and the VPN
                                      host's drop-in) in a tree holding the extracted packages

The packages are read from BUILD_DIR/packages. Exits 77 (skipped) when a tool is missing, except
under CI=true, where that is a failure.
"""

import glob
import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import urllib.request

SKIPPED = 77
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
VERSION = open(os.path.join(SOURCE, "VERSION"), encoding="utf-8").read().strip()

# What each package must hold, beside the documentation: path -> what it is.
CONTENTS = {
    "ostrevia": {
        "usr/bin/ostrevia": "program",
        "usr/bin/ostrevia-server": "program",
        "usr/share/ostrevia/VERSION": "file",
        "usr/share/ostrevia/.env.example": "file",
        "usr/share/ostrevia/app/templates/login.html": "file",
        "usr/share/ostrevia/app/static/js/ostrevia.js": "file",
        "usr/share/ostrevia/systemd/vpn-host.conf": "file",
        "usr/share/applications/ostrevia.desktop": "file",
        "usr/share/icons/hicolor/scalable/apps/ostrevia.svg": "file",
        "etc/ostrevia/ostrevia.env": "conffile",
        "lib/systemd/system/ostrevia-server.service": "file",
    },
    "ostrevia-central": {
        "usr/bin/ostrevia-central": "program",
        "etc/ostrevia-central/ostrevia-central.env": "secret conffile",
        "lib/systemd/system/ostrevia-central.service": "file",
    },
}


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def need(tool):
    if shutil.which(tool):
        return True
    if os.environ.get("CI") == "true":
        raise Failure(f"falta {tool}: es obligatorio con CI=true (scripts/install-deps lo instala)")
    print(f"omitido: falta {tool}")
    return False


def packages(build):
    found = {}
    for name in CONTENTS:
        path = os.path.join(build, "packages", f"{name}_{VERSION}_amd64.deb")
        check(os.path.isfile(path), f"no está el paquete {path} (scripts/package lo crea)")
        found[name] = path
    return found


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, **kw)


def extract(deb, root):
    for what in ("-x", "-e"):
        target = root if what == "-x" else os.path.join(root, "DEBIAN")
        r = run(["dpkg-deb", what, deb, target])
        check(r.returncode == 0, f"dpkg-deb {what} {deb}: {r.stderr}")


def control_field(deb, field):
    r = run(["dpkg-deb", "-f", deb, field])
    check(r.returncode == 0, r.stderr)
    return r.stdout.strip()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(url):
    try:
        with urllib.request.urlopen(url, timeout=5) as answer:
            return answer.status, answer.read().decode("utf-8", "replace")
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode("utf-8", "replace")


def wait_for_port(process, port, log, limit=30):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise Failure(f"el programa terminó con {process.returncode}:\n{open(log).read()}")
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.1)
    raise Failure(f"nadie escucha en el puerto {port} tras {limit} s:\n{open(log).read()}")


def stop(process):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            raise Failure("el programa no terminó con SIGTERM")
    return process.returncode


def start(args, env, log):
    with open(log, "w") as out:
        return subprocess.Popen(args, env=env, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)


def clean_env(home):
    """An environment like a fresh user's: nothing of the development run leaks in."""
    env = {k: v for k, v in os.environ.items() if k in ("PATH", "LANG", "LC_ALL", "TZ")}
    env["HOME"] = home
    return env


def tree_files(root):
    out = set()
    for base, dirs, files in os.walk(root):
        for name in dirs + files:
            out.add(os.path.relpath(os.path.join(base, name), root))
    return out


# ---------------------------------------------------------------------------------------------

def test_lintian(build):
    if not need("lintian"):
        return SKIPPED
    errors = []
    for name, deb in packages(build).items():
        r = run(["lintian", "--tag-display-limit", "0", deb])
        print(f"lintian {os.path.basename(deb)}:\n{r.stdout}{r.stderr}")
        check(r.returncode in (0, 1), f"lintian no pudo revisar {deb} ({r.returncode})")
        errors += [line for line in r.stdout.splitlines() if line.startswith("E:")]
    check(not errors, "lintian informa errores:\n" + "\n".join(errors))
    return 0


def check_contents(name, deb, root):
    for path, kind in CONTENTS[name].items():
        full = os.path.join(root, path)
        check(os.path.isfile(full) and not os.path.islink(full), f"{name}: falta {path}")
        mode = stat.S_IMODE(os.stat(full).st_mode)
        if kind == "program":
            check(mode == 0o755, f"{name}: {path} tiene permisos {oct(mode)}")
            r = run(["file", "-b", full]) if shutil.which("file") else None
            check(r is None or "not stripped" not in r.stdout, f"{name}: {path} no está despojado")
        elif kind == "secret conffile":
            check(mode == 0o600, f"{name}: {path} debe ser legible solo por root ({oct(mode)})")
        else:
            check(mode == 0o644, f"{name}: {path} tiene permisos {oct(mode)}")
    # Nothing outside /usr, /etc and /lib: no user's folder, no data folder.
    top = {p.split(os.sep)[0] for p in tree_files(root)} - {"DEBIAN"}
    check(top <= {"usr", "etc", "lib"}, f"{name}: carpetas inesperadas {sorted(top)}")
    # Every file in /etc is a conffile, and only those.
    etc = sorted("/" + p for p in tree_files(root) if p.startswith("etc/") and os.path.isfile(os.path.join(root, p)))
    conffiles = sorted(open(os.path.join(root, "DEBIAN", "conffiles")).read().split())
    check(etc == conffiles, f"{name}: conffiles {conffiles} frente a /etc {etc}")
    for doc in ("copyright", "changelog.gz"):
        check(os.path.isfile(os.path.join(root, "usr/share/doc", name, doc)), f"{name}: falta {doc}")
    r = run(["sh", "-c", f"zcat '{root}/usr/share/doc/{name}/changelog.gz' | head -1"])
    check(f"({VERSION})" in r.stdout, f"{name}: el registro de cambios no empieza por la versión {VERSION}")
    check(control_field(deb, "Version") == VERSION, f"{name}: versión {control_field(deb, 'Version')}")
    depends = control_field(deb, "Depends")
    # Computed from the programs (shlibdeps), plus what the programs call.
    check("libc6" in depends and "libsqlite3-0" in depends and "libpq5" in depends,
          f"{name}: Depends sin las bibliotecas de los programas: {depends}")
    if name == "ostrevia":
        check("libwebkit2gtk-4.1-0" in depends and "postgresql-client" in depends
          and "espeak-ng" in depends and "libjs-chart.js" in depends, f"{name}: Depends {depends}")
        check("wireguard-tools" in control_field(deb, "Recommends"), f"{name}: sin Recommends wireguard-tools")
        link = os.path.join(root, "usr/share/ostrevia/.env")
        check(os.path.islink(link) and os.readlink(link) == "/etc/ostrevia/ostrevia.env",
              "ostrevia: /usr/share/ostrevia/.env debe apuntar a /etc/ostrevia/ostrevia.env")
        desktop = open(os.path.join(root, "usr/share/applications/ostrevia.desktop"), encoding="utf-8").read()
        for line in ("Name=Ostrevia", "Exec=ostrevia", "Icon=ostrevia", "Categories=Office;MedicalSoftware;"):
            check(line in desktop.splitlines(), f"ostrevia.desktop sin «{line}»")


def run_server(root, work):
    """The extracted ostrevia-server runs as installed: resources from its share/ostrevia, data
    in the user's data folder, nothing written beside the program."""
    home = os.path.join(work, "home")
    xdg = os.path.join(work, "xdg")
    os.makedirs(home)
    env = clean_env(home)
    env["XDG_DATA_HOME"] = xdg
    before = tree_files(os.path.join(root, "usr"))
    port = free_port()
    log = os.path.join(work, "server.log")
    p = start([os.path.join(root, "usr/bin/ostrevia-server"), "--port", str(port)], env, log)
    try:
        wait_for_port(p, port, log)
        status, body = get(f"http://127.0.0.1:{port}/iniciosesion")
        check(status == 200 and "Iniciar sesión" in body, f"página de inicio de sesión: {status}")
        status, body = get(f"http://127.0.0.1:{port}/static/img/logo.svg")
        check(status == 200 and "<svg" in body, f"archivo estático: {status}")
    finally:
        code = stop(p)
    out = open(log, encoding="utf-8").read()
    check(code == 0, f"ostrevia-server terminó con {code}:\n{out}")
    check(f"Ostrevia {VERSION} escuchando" in out, f"versión o arranque inesperados:\n{out}")
    data = os.path.join(xdg, "Ostrevia")
    check(os.path.isfile(os.path.join(data, ".secret_key")), f"sin datos en {data}:\n{out}")
    check(tree_files(os.path.join(root, "usr")) == before, "ostrevia-server escribió en su carpeta del programa")


def run_central(root, work):
    """The extracted ostrevia-central initialises its data folder on the first start and serves
    the API."""
    data = os.path.join(work, "central")
    env = clean_env(os.path.join(work, "home"))
    port = free_port()
    env.update(CENTRAL_PORT=str(port), CENTRAL_LATEST_VERSION=VERSION,
               CENTRAL_DOWNLOAD_URL="https://central.example/descargas/")
    log = os.path.join(work, "central.log")
    p = start([os.path.join(root, "usr/bin/ostrevia-central"), "--data-dir", data, "servir",
               "--inicializar-si-vacio"], env, log)
    try:
        wait_for_port(p, port, log)
        status, body = get(f"http://127.0.0.1:{port}/api/version/latest")
        check(status == 200, f"/api/version/latest: {status} {body}")
        check(json.loads(body).get("version") == VERSION, f"/api/version/latest: {body}")
    finally:
        code = stop(p)
    check(code == 0, f"ostrevia-central terminó con {code}:\n{open(log).read()}")
    password_file = os.path.join(data, "admin-inicial.txt")
    check(os.path.isfile(password_file), "el primer arranque no creó el primer administrador")
    check(stat.S_IMODE(os.stat(password_file).st_mode) == 0o600, "admin-inicial.txt legible por otros")


def test_run(build):
    if not need("dpkg-deb"):
        return SKIPPED
    debs = packages(build)
    with tempfile.TemporaryDirectory(prefix="ostrevia-pkg-") as work:
        for name, deb in debs.items():
            root = os.path.join(work, name)
            extract(deb, root)
            check_contents(name, deb, root)
        run_server(os.path.join(work, "ostrevia"), work)
        run_central(os.path.join(work, "ostrevia-central"), work)
    return 0


def verify(root, unit):
    r = run(["systemd-analyze", "verify", f"--root={root}", unit])
    return r.returncode, (r.stdout + r.stderr).strip()


def test_units(build):
    if not need("systemd-analyze") or not need("dpkg-deb"):
        return SKIPPED
    debs = packages(build)
    with tempfile.TemporaryDirectory(prefix="ostrevia-units-") as root:
        # The packages over a copy of the system's units: without a running systemd, verify
        # needs sysinit.target and the other units the services are ordered after.
        shutil.copytree("/lib/systemd/system", os.path.join(root, "lib/systemd/system"), symlinks=True)
        for deb in debs.values():
            r = run(["dpkg-deb", "-x", deb, root])
            check(r.returncode == 0, r.stderr)
        for unit in ("ostrevia-server.service", "ostrevia-central.service"):
            code, out = verify(root, unit)
            check(code == 0 and not out, f"systemd-analyze verify {unit}:\n{out}")
        # The VPN host's drop-in, installed as its comment says.
        dropin = os.path.join(root, "etc/systemd/system/ostrevia-server.service.d")
        os.makedirs(dropin)
        shutil.copy(os.path.join(root, "usr/share/ostrevia/systemd/vpn-host.conf"), dropin)
        code, out = verify(root, "ostrevia-server.service")
        check(code == 0 and not out, f"systemd-analyze verify con vpn-host.conf:\n{out}")
        # The check itself: a unit whose program is missing from the tree is refused.
        server_bin = os.path.join(root, "usr/bin/ostrevia-server")
        os.rename(server_bin, server_bin + ".aparte")
        code, out = verify(root, "ostrevia-server.service")
        check(code != 0, "systemd-analyze verify aceptó una unidad sin su programa")
    return 0


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("lintian", "run", "units"):
        print(__doc__, file=sys.stderr)
        return 2
    test = {"lintian": test_lintian, "run": test_run, "units": test_units}[sys.argv[1]]
    try:
        code = test(os.path.abspath(sys.argv[2]))
    except Failure as e:
        print(f"FALLA: {e}", file=sys.stderr)
        return 1
    if code == 0:
        print("bien")
    return code


if __name__ == "__main__":
    sys.exit(main())
