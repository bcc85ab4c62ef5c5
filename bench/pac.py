#!/usr/bin/env python3
"""Times `qrn get` of the 1 GiB package with a proxy auto-configuration script that answers
DIRECT against the same download with no proxy setting at all, and writes the figures into their
own section of bench/RESULTS.md. Run through bench/run-pac, which installs what is missing
first."""

import argparse
import http.server
import os
import shutil
import signal
import statistics
import sys
import threading
from pathlib import Path

from benchlib import clients, datasets
from benchlib.build import build_tools
from benchlib.measure import run_measured
from benchlib.servers import NODE_HOSTS, Nginx, check_serving

ROOT = Path(__file__).resolve().parent.parent
BEGIN = "<!-- proxy auto-configuration: written by bench/pac.py -->"
END = "<!-- end of the proxy auto-configuration section -->"
TARGET = 1.10  # PAC wall time over direct wall time
PAC_SCRIPT = "function FindProxyForURL(url, host) { return 'DIRECT'; }\n"
MISSING_HELPER = "proxy auto-configuration helper qrn-pac-eval not found"
# Everything that could name a proxy; both cases start without any of it.
PROXY_VARIABLES = ["http_proxy", "https_proxy", "ftp_proxy", "all_proxy", "no_proxy",
                   "auto_proxy", "XDG_CURRENT_DESKTOP"]


def parse_args() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--rounds", type=int, default=7, help="rounds of both cases (default 7)")
    parser.add_argument("--place", choices=["shm", "disk"], default="shm",
                        help="where the package goes (default /dev/shm)")
    parser.add_argument("--work", type=Path, default=ROOT / "bench" / ".work",
                        help="folder for data sets, downloads and logs (reused)")
    parser.add_argument("--out", type=Path, default=ROOT / "bench" / "RESULTS.md",
                        help="the report whose section is written (default bench/RESULTS.md)")
    parser.add_argument("--head", action="store_true",
                        help="build the committed HEAD instead of the working tree")
    parser.add_argument("--timeout", type=float, default=300, help="seconds per run")
    args = parser.parse_args()
    args.work = args.work.resolve()
    return args


def say(text: str) -> None:
    print(f"bench-pac: {text}", flush=True)


def load_average() -> str:
    with open("/proc/loadavg") as load:
        return " ".join(load.read().split()[:3])


def environment(home: Path, pac_url: str | None) -> dict:
    env = {name: value for name, value in os.environ.items() if name not in PROXY_VARIABLES
           and name.upper() not in (v.upper() for v in PROXY_VARIABLES)}
    env.update({"QRN_HOME": str(home), "XDG_DATA_HOME": str(home)})
    if pac_url is not None:
        env["auto_proxy"] = pac_url
    return env


class ScriptServer:
    """Serves the script on loopback and counts the fetches, which show that it was in force."""

    def __init__(self):
        self.fetches = 0
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                server.fetches += 1
                body = PAC_SCRIPT.encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/x-ns-proxy-autoconfig")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *_):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}/direct.pac"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def stop(self) -> None:
        self.httpd.shutdown()
        self.httpd.server_close()


def write_section(path: Path, text: str) -> None:
    """Replaces the section between the markers, or appends it."""
    old = path.read_text() if path.exists() else ""
    section = f"{BEGIN}\n{text}{END}\n"
    if BEGIN in old and END in old:
        before = old[:old.index(BEGIN)]
        after = old[old.index(END) + len(END):].lstrip("\n")
        path.write_text(before + section + after)
    else:
        path.write_text(old.rstrip("\n") + "\n\n" + section)


def main() -> int:
    args = parse_args()
    args.work.mkdir(parents=True, exist_ok=True)
    signal.signal(signal.SIGTERM, lambda signum, _: sys.exit(128 + signum))
    say("building qrn and qrn-pack (Release, build-bench/)")
    tools = build_tools(ROOT, args.work / "build.log", args.head)
    if tools.qrn is None:
        say(f"qrn cannot be measured: {tools.qrn_problem}")
        return 1
    data = datasets.all_sets()["big"]
    docroot = args.work / "docroot"
    nginx = Nginx(docroot)
    node_args = datasets.node_arguments(NODE_HOSTS, nginx.node_port)
    datasets.ensure_published(tools.pack, args.work, docroot, data, node_args)
    datasets.publish_node_list(tools.pack, args.work, docroot, node_args)
    datasets.warm_page_cache(docroot, data)
    os.sync()

    servers = clients.Servers(nginx.manifest_address, nginx.node_urls())
    script_server = ScriptServer()
    pac_url = script_server.url
    place = (Path("/dev/shm") / f"qrn-bench-pac-{os.getpid()}" if args.place == "shm"
             else args.work / "dest-pac")
    logs = args.work / "logs"
    logs.mkdir(parents=True, exist_ok=True)
    cases = {"no proxy setting": None, "PAC answering DIRECT": pac_url}
    walls: dict[str, list[float]] = {name: [] for name in cases}
    cpus: dict[str, list[float]] = {name: [] for name in cases}
    fetches: list[int] = []
    failures: list[str] = []
    load_before = load_average()
    try:
        nginx.start()
        check_serving([servers.geolocation_url] + servers.file_urls(data, "big.bin"))
        for round_ in range(1, args.rounds + 1):
            names = list(cases)
            if round_ % 2 == 0:
                names.reverse()  # neither case always meets a warmer machine
            for name in names:
                tag = "pac" if cases[name] else "direct"
                home = args.work / "qrn-homes" / f"pac-bench-{tag}-r{round_}"
                shutil.rmtree(home, ignore_errors=True)
                home.mkdir(parents=True)
                dest = place / tag
                shutil.rmtree(dest, ignore_errors=True)
                dest.mkdir(parents=True)
                log = logs / f"pac-bench-{tag}-r{round_}.log"
                os.sync()
                fetched_before = script_server.fetches
                measured = run_measured(clients.qrn_get(tools.qrn, servers, data, dest), log,
                                        env=environment(home, cases[name]),
                                        timeout=args.timeout)
                if cases[name]:
                    fetches.append(script_server.fetches - fetched_before)
                error = None
                if measured.exit_code != 0:
                    error = f"exit status {measured.exit_code} (log {log})"
                elif MISSING_HELPER in log.read_text(errors="replace"):
                    error = f"the helper was not found, so no script ran (log {log})"
                elif cases[name] and fetches[-1] == 0:
                    error = "the script was never fetched: no PAC setting was in force"
                else:
                    error = datasets.check_download(docroot, data, dest)
                shutil.rmtree(dest, ignore_errors=True)
                if error is None:
                    walls[name].append(measured.wall)
                    cpus[name].append(measured.cpu)
                else:
                    failures.append(f"round {round_}, {name}: {error}")
                say(f"round {round_} {name:22} {measured.wall:6.2f} s"
                    + ("" if error is None else f"  FAILED: {error}"))
    finally:
        nginx.stop()
        script_server.stop()
        shutil.rmtree(place, ignore_errors=True)
    load_after = load_average()

    direct, pac = (walls[name] for name in cases)
    lines = ["## Proxy auto-configuration: 1 GiB through a script answering DIRECT\n", "\n",
             f"- qrn: Release build of {tools.source}\n",
             f"- load average (1, 5, 15 min): {load_before} before, {load_after} after\n",
             f"- {args.rounds} rounds, the two cases alternating which goes first; the 1 GiB "
             f"package into {'/dev/shm' if args.place == 'shm' else 'a disk folder'} from the "
             "three nginx nodes (see above); the script comes from a small "
             "HTTP server of the bench on loopback as auto_proxy; medians over the runs that completed and checked out.\n", "\n",
             "| case | runs ok | wall median | wall min–max (s) | CPU-s median (user+sys, with "
             "the helpers it ran) |\n", "| --- | --- | --- | --- | --- |\n"]
    for name, values in walls.items():
        spread = f"{min(values):.2f}–{max(values):.2f}" if values else "–"
        median = f"{statistics.median(values):.2f} s" if values else "–"
        cpu = f"{statistics.median(cpus[name]):.2f}" if cpus[name] else "–"
        lines.append(f"| {name} | {len(values)}/{args.rounds} | {median} | {spread} | {cpu} |\n")
    lines.append("\n")
    if fetches:
        lines.append(f"- script fetches per PAC run: {min(fetches)}–{max(fetches)}\n")
    if direct and pac:
        ratio = statistics.median(pac) / statistics.median(direct)
        verdict = "PASS" if ratio <= TARGET and not failures else "FAIL"
        lines.append(f"- wall PAC/direct: {ratio:.3f}× (target ≤ {TARGET:.2f}): {verdict}\n")
    for failure in failures:
        lines.append(f"- failed: {failure}\n")
    write_section(args.out, "".join(lines))
    say(f"wrote the section into {args.out}")
    return 0 if direct and pac and not failures else 1


if __name__ == "__main__":
    sys.exit(main())
