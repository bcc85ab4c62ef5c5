"""Three nginx content nodes on three loopback addresses plus a manifest host, in one process
run in the foreground as our child."""

import ctypes
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request
from pathlib import Path

NODE_HOSTS = ["127.0.0.1", "127.0.0.2", "127.0.0.3"]
MANIFEST_HOST = "127.0.0.1"
NGINX = "/usr/sbin/nginx"


def _bindable(host: str, port: int) -> bool:
    with socket.socket() as probe:
        try:
            probe.bind((host, port))
            return True
        except OSError:
            return False


def free_port(hosts: list[str]) -> int:
    """A port that is free on every one of `hosts` (the kernel picks it on the first)."""
    for _ in range(100):
        with socket.socket() as probe:
            probe.bind((hosts[0], 0))
            port = probe.getsockname()[1]
        if all(_bindable(host, port) for host in hosts):
            return port
    raise RuntimeError("no port is free on every loopback address")


def _config(folder: Path, docroot: Path, node_port: int, manifest_port: int) -> str:
    temp_paths = "".join(f"  {kind}_temp_path {folder}/tmp/{kind};\n"
                         for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    servers = "".join(f"  server {{ listen {host}:{node_port}; root {docroot}; }}\n"
                      for host in NODE_HOSTS)
    servers += f"  server {{ listen {MANIFEST_HOST}:{manifest_port}; root {docroot}; }}\n"
    return (f"worker_processes auto;\n"
            f"pid {folder}/nginx.pid;\n"
            f"error_log {folder}/error.log warn;\n"
            f"events {{ worker_connections 4096; }}\n"
            f"http {{\n"
            f"  access_log off; sendfile on; tcp_nopush on; keepalive_requests 100000;\n"
            f"  default_type application/octet-stream;\n"
            f"{temp_paths}{servers}}}\n")


def _die_with_parent() -> None:
    # Runs in the child: nginx gets SIGTERM if the harness dies without cleaning up.
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def _accepts(host: str, port: int) -> bool:
    try:
        with socket.create_connection((host, port), timeout=0.2):
            return True
    except OSError:
        return False


class Nginx:
    """Serves `docroot`; start() then stop() (also safe to call when start() failed)."""

    def __init__(self, docroot: Path):
        self.docroot = docroot
        self.node_port = free_port(NODE_HOSTS)
        self.manifest_port = free_port([MANIFEST_HOST])
        self.folder: Path | None = None
        self.process: subprocess.Popen | None = None

    @property
    def manifest_address(self) -> str:
        return f"{MANIFEST_HOST}:{self.manifest_port}"

    def node_urls(self) -> list[str]:
        return [f"http://{host}:{self.node_port}" for host in NODE_HOSTS]

    def start(self) -> None:
        self.folder = Path(tempfile.mkdtemp(prefix="qrn-bench-nginx-"))
        (self.folder / "tmp").mkdir()
        config = self.folder / "nginx.conf"
        config.write_text(_config(self.folder, self.docroot, self.node_port, self.manifest_port))
        self.process = subprocess.Popen(
            [NGINX, "-c", str(config), "-p", str(self.folder), "-g", "daemon off;"],
            stdout=subprocess.DEVNULL, stderr=open(self.folder / "start.log", "w"),
            preexec_fn=_die_with_parent)
        self._wait_until_serving()

    def _wait_until_serving(self) -> None:
        addresses = [(host, self.node_port) for host in NODE_HOSTS]
        addresses.append((MANIFEST_HOST, self.manifest_port))
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                log = (self.folder / "start.log").read_text()
                raise RuntimeError(f"nginx ended at start: {log.strip()}")
            if all(_accepts(host, port) for host, port in addresses):
                return
            time.sleep(0.05)
        raise RuntimeError("nginx did not start listening within 10 s")

    def stop(self) -> None:
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.folder is not None:
            shutil.rmtree(self.folder, ignore_errors=True)
        self.process = None
        self.folder = None


def _status_of(url: str) -> str:
    try:
        with urllib.request.urlopen(url, timeout=5) as response:
            return str(response.status)
    except urllib.error.HTTPError as error:
        return str(error.code)
    except OSError as error:
        return str(error)


def check_serving(urls: list[str]) -> None:
    """Raises unless every URL answers 200: nginx's workers may lack the rights to read the
    document root (they run as nobody when started by root)."""
    for url in urls:
        status = _status_of(url)
        if status != "200":
            raise RuntimeError(f"nginx answers {status} for {url}: can its worker user read the "
                               "work folder? (choose another with --work)")


def nginx_version() -> str:
    result = subprocess.run([NGINX, "-v"], capture_output=True, text=True)
    return (result.stderr or result.stdout).strip().replace("nginx version: ", "")
