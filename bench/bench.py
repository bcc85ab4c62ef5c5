#!/usr/bin/env python3
"""Times `qrn get` against aria2c and curl downloading the same packages from three nginx
content nodes on loopback, and writes the figures to bench/RESULTS.md. Run through bench/run,
which installs what is missing first."""

import argparse
import contextlib
import datetime
import fcntl
import os
import platform
import re
import shutil
import signal
import sys
from pathlib import Path

from benchlib import clients, datasets, report
from benchlib.build import LOCK, build_tools
from benchlib.measure import run_measured
from benchlib.report import Run
from benchlib.servers import NODE_HOSTS, Nginx, check_serving, nginx_version

ROOT = Path(__file__).resolve().parent.parent
CLIENTS = ["qrn", "aria2c", "curl"]
PLACES = ["disk", "shm"]


def parse_args() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--quick", action="store_true",
                        help="one round of the smaller sets, written to the work folder")
    parser.add_argument("--rounds", type=int, help="rounds of alternating runs (default 5)")
    parser.add_argument("--sets", help="comma-separated: big,small,medium,tiny,huge (default "
                        "all; --quick: small,medium,tiny)")
    parser.add_argument("--places", default=",".join(PLACES), help="disk,shm")
    parser.add_argument("--clients", default=",".join(CLIENTS), help="qrn,aria2c,curl")
    parser.add_argument("--work", type=Path, default=ROOT / "bench" / ".work",
                        help="folder for data sets, downloads and logs (reused)")
    parser.add_argument("--out", type=Path, help="the report (default bench/RESULTS.md; "
                        "--quick: WORK/RESULTS-quick.md)")
    parser.add_argument("--head", action="store_true",
                        help="build the committed HEAD instead of the working tree")
    parser.add_argument("--no-lock", action="store_true",
                        help="do not hold the build lock while a round runs")
    parser.add_argument("--timeout", type=float, default=300, help="seconds per client run")
    args = parser.parse_args()
    args.rounds = args.rounds or (1 if args.quick else 5)
    args.sets = (args.sets or ("small,medium,tiny" if args.quick
                               else "big,small,medium,tiny,huge")).split(",")
    args.places = args.places.split(",")
    args.clients = args.clients.split(",")
    args.work = args.work.resolve()
    args.out = args.out or (args.work / "RESULTS-quick.md" if args.quick
                            else ROOT / "bench" / "RESULTS.md")
    return args


def say(text: str) -> None:
    print(f"bench: {text}", flush=True)


class Bench:
    """One session: the servers, the places downloads go to, and the runs made so far."""

    def __init__(self, args: argparse.Namespace, tools, nginx: Nginx):
        self.args = args
        self.tools = tools
        self.docroot = args.work / "docroot"
        self.servers = clients.Servers(nginx.manifest_address, nginx.node_urls())
        self.places = {"disk": args.work / "dest",
                       "shm": Path("/dev/shm") / f"qrn-bench-{os.getpid()}"}
        self.logs = args.work / "logs"
        self.logs.mkdir(parents=True, exist_ok=True)
        self.qrn_data = args.work / "qrn-homes"
        shutil.rmtree(self.qrn_data, ignore_errors=True)
        self.runs: list[Run] = []

    # --- one download -------------------------------------------------------------------------

    def fresh_dest(self, place: str, client: str) -> Path:
        dest = self.places[place] / client
        shutil.rmtree(dest, ignore_errors=True)
        dest.mkdir(parents=True)
        return dest

    def qrn_env(self, name: str, round_: int) -> dict:
        # A fresh home folder per run, so stored transfers of earlier runs change nothing; it
        # stays for its log files.
        home = self.qrn_data / self.log_path(name, round_).stem
        shutil.rmtree(home, ignore_errors=True)
        home.mkdir(parents=True)
        return {**os.environ, "QRN_HOME": str(home), "XDG_DATA_HOME": str(home)}

    def command(self, client: str, data: datasets.DataSet, dest: Path, case: str,
                round_: int) -> tuple[list, dict | None]:
        scratch = self.args.work / "scratch"
        scratch.mkdir(exist_ok=True)
        if client == "qrn":
            env = self.qrn_env(f"{case}-qrn", round_)
            return clients.qrn_get(self.tools.qrn, self.servers, data, dest), env
        if client == "aria2c":
            return clients.aria2c(self.servers, data, dest, scratch), None
        return clients.curl(self.servers, data, dest, scratch), None

    def log_path(self, name: str, round_: int) -> Path:
        return self.logs / f"{name.replace('/', '-').replace(' ', '-')}-r{round_}.log"

    def timed(self, argv: list[str], log: Path, env: dict | None, total: int | None,
              interrupt_at: float | None = None):
        """Runs one client; notes when `total` bytes have crossed loopback and, with
        `interrupt_at`, sends SIGINT once that share of them has."""
        # Write-back of earlier files must not land in this run's time.
        os.sync()
        base = loopback_received()
        crossed = lambda share: lambda: loopback_received() - base >= total * share
        return run_measured(argv, log, env=env,
                            reached_when=None if total is None else crossed(1.0),
                            interrupt_when=None if interrupt_at is None else crossed(interrupt_at),
                            timeout=self.args.timeout)

    def download(self, data, place, client, round_) -> tuple[Run, Path]:
        case = f"{data.key}/{place}"
        dest = self.fresh_dest(place, client)
        argv, env = self.command(client, data, dest, case, round_)
        log = self.log_path(f"{case}-{client}", round_)
        measurement = self.timed(argv, log, env, data.total_bytes)
        error = self.judge(measurement, log, data, dest)
        run = Run(case, client, round_, measurement, error)
        self.runs.append(run)
        bytes_in = "–" if measurement.reached is None else f"{measurement.reached:.2f} s"
        say(f"round {round_} {case:12} {client:7} {measurement.wall:7.2f} s "
            f"cpu {measurement.cpu:6.2f} s  anon {measurement.peak_anon_kib // 1024:5} MiB  "
            f"bytes in {bytes_in}" + ("" if error is None else f"  FAILED: {error}"))
        return run, dest

    def judge(self, measurement, log: Path, data, dest: Path) -> str | None:
        if measurement.timed_out:
            return f"killed after {self.args.timeout:.0f} s (log {log})"
        if measurement.exit_code != 0:
            return f"exit status {measurement.exit_code}: {last_line(log)} (log {log})"
        return datasets.check_download(self.docroot, data, dest)

    # --- the rounds ---------------------------------------------------------------------------

    def cases(self) -> list[tuple[datasets.DataSet, str]]:
        sets = datasets.all_sets()
        return [(sets[key], place) for key in self.args.sets for place in self.args.places]

    def active_clients(self) -> list[str]:
        return [c for c in self.args.clients if c != "qrn" or self.tools.qrn is not None]

    def run_round(self, round_: int) -> None:
        names = self.active_clients()
        # A different client goes first in each round, so no one always meets a warmer machine.
        shift = (round_ - 1) % len(names)
        order = names[shift:] + names[:shift]
        for data, place in self.cases():
            for client in order:
                run, dest = self.download(data, place, client, round_)
                if client == "qrn" and data.key == "big" and place == "disk" and run.error is None:
                    self.verify_complete(data, dest, round_)
                if client == "qrn" and data.key == "tiny" and place == "disk" and run.error is None:
                    self.present_and_verify(data, dest, round_)
                shutil.rmtree(dest, ignore_errors=True)
        if self.tools.qrn is not None and "big" in self.args.sets and "qrn" in names:
            self.resume_after_interrupt(datasets.all_sets()["big"], round_)

    # --- the extra cases of the client ---------------------------------------------------------

    def verify_complete(self, data, dest: Path, round_: int) -> None:
        argv = clients.qrn_verify(self.tools.qrn, self.servers, data, dest)
        log = self.log_path("qrn-verify", round_)
        measurement = self.timed(argv, log, self.qrn_env("qrn-verify", round_), None)
        error = self.judge(measurement, log, data, dest)
        self.runs.append(Run("qrn verify", "qrn", round_, measurement, error))
        say(f"round {round_} qrn verify           {measurement.wall:7.2f} s"
            + ("" if error is None else f"  FAILED: {error}"))

    def present_and_verify(self, data, dest: Path, round_: int) -> None:
        """`qrn get` again into the folder that holds every file, then `qrn verify` of it."""
        for case, make in (("tiny present", clients.qrn_get), ("tiny verify", clients.qrn_verify)):
            argv = make(self.tools.qrn, self.servers, data, dest)
            log = self.log_path(case, round_)
            measurement = self.timed(argv, log, self.qrn_env(case, round_), None)
            error = self.judge(measurement, log, data, dest)
            self.runs.append(Run(case, "qrn", round_, measurement, error))
            say(f"round {round_} {case:20} {measurement.wall:7.2f} s cpu {measurement.cpu:6.2f} s"
                f"  anon {measurement.peak_anon_kib // 1024:5} MiB"
                + ("" if error is None else f"  FAILED: {error}"))

    def resume_after_interrupt(self, data, round_: int) -> None:
        dest = self.fresh_dest("disk", "qrn-resume")
        argv = clients.qrn_get(self.tools.qrn, self.servers, data, dest)
        env = self.qrn_env("qrn-resume", round_)
        log = self.log_path("qrn-interrupted", round_)
        received = loopback_received()
        first = self.timed(argv, log, env, data.total_bytes, interrupt_at=0.5)
        moved = loopback_received() - received
        transfer_id = resume_id(log)
        how = (f"SIGINT after {first.wall:.2f} s, when {moved / 2**20:.0f} MiB had crossed "
               f"loopback (exit {first.exit_code})")
        if transfer_id is None:
            self.record_resume(round_, None, f"no transfer id printed: {how}: {last_line(log)} "
                               f"(log {log})", "")
        else:
            self.resume(data, dest, env, transfer_id, round_, how)
        shutil.rmtree(dest, ignore_errors=True)

    def resume(self, data, dest, env, transfer_id, round_, how: str) -> None:
        log = self.log_path("qrn-resume", round_)
        argv = clients.qrn_resume(self.tools.qrn, transfer_id)
        received = loopback_received()
        measurement = self.timed(argv, log, env, data.total_bytes)
        fetched = loopback_received() - received
        error = self.judge(measurement, log, data, dest)
        self.record_resume(round_, measurement, error,
                           f"{how}; the resume run moved {fetched / 2**20:.0f} MiB")

    def record_resume(self, round_, measurement, error, note) -> None:
        self.runs.append(Run("qrn resume", "qrn", round_, measurement, error, note))
        wall = "" if measurement is None else f"{measurement.wall:7.2f} s"
        say(f"round {round_} qrn resume           {wall} {note}"
            + ("" if error is None else f"  FAILED: {error}"))

    def cleanup(self) -> None:
        for place in self.places.values():
            shutil.rmtree(place, ignore_errors=True)


# --- small helpers -------------------------------------------------------------------------------

def last_line(log: Path) -> str:
    lines = [line.strip() for line in log.read_text(errors="replace").splitlines() if line.strip()]
    return lines[-1][:200] if lines else "no output"


def resume_id(log: Path) -> str | None:
    """The transfer id from the line the client prints when it is interrupted."""
    match = re.search(r"qrn resume (\S+)", log.read_text(errors="replace"))
    return match.group(1) if match else None


def loopback_received() -> int:
    with open("/proc/net/dev") as dev:
        for line in dev:
            name, _, counters = line.partition(":")
            if name.strip() == "lo":
                return int(counters.split()[0])
    return 0


def cpu_model() -> str:
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return platform.processor() or "unknown"


def memory_total() -> str:
    with open("/proc/meminfo") as info:
        kib = int(info.readline().split()[1])
    return f"{kib / 2**20:.1f} GiB"


def machine(tools) -> list[tuple[str, str]]:
    now = datetime.datetime.now(datetime.timezone.utc)
    return [
        ("date", now.strftime("%Y-%m-%d %H:%M UTC")),
        ("cores (nproc)", str(os.cpu_count())),
        ("CPU", cpu_model()),
        ("kernel", platform.release()),
        ("memory", memory_total()),
        ("load average (1, 5, 15 min) before the runs", load_average()),
        ("nginx", nginx_version()),
        ("aria2c", clients.first_line_of(["aria2c", "--version"])),
        ("curl", clients.first_line_of(["curl", "--version"])),
        ("qrn", f"Release build of {tools.source}" if tools.qrn else tools.qrn_problem),
    ]


def notes(args, nginx: Nginx) -> list[str]:
    return [
        f"{args.rounds} round(s); in each, every case runs each client once, the first client "
        "turning from round to round; medians over the runs that completed and checked out.",
        f"Servers: one nginx (worker_processes auto, sendfile on, access log off) with content "
        f"nodes on {', '.join(NODE_HOSTS)} port {nginx.node_port} and a manifest host; "
        "published with qrn-pack, 4 MiB chunks.",
        (f"Each round holds {LOCK}, so builds in this checkout wait between rounds "
         "(other processes of the machine still run; see the load averages)."
         if not args.no_lock else "Builds in this checkout may have run during the rounds."),
        "The served files are read once before timing, so the servers send from the page cache; "
        "nothing is dropped from the page cache between runs. Clients and nginx share the cores.",
        "Each run downloads into a fresh empty folder (disk: the work folder; shm: /dev/shm), "
        "deleted afterwards; every result is compared byte for byte with the published files, "
        "and a run that failed or delivered wrong bytes does not count.",
        f"aria2c {' '.join(clients.ARIA2_OPTIONS)}, all three mirror URLs of a file on one "
        f"line of an input list (-j {clients.PARALLEL} for many files); curl one stream for one "
        f"file, -Z --parallel-max {clients.PARALLEL} -K config over the three mirrors in turn "
        "for many; qrn get with its defaults.",
        "Bytes in: when as many bytes as the package holds had crossed loopback (the lo "
        "counters of the machine, polled every 5 ms: an estimate that other loopback traffic "
        "brings forward); the time after it is the client's own finishing work.",
        "CPU-s: user+sys of the client process (wait4). Peak RSS (VmHWM) and peak RssAnon: "
        "/proc/PID/status sampled every 10 ms (ru_maxrss would carry the forking Python "
        "process's size over exec; mapped file pages are not the program's memory).",
        "tiny present and tiny verify: qrn get and qrn verify of the 20000-file package into "
        "the disk folder qrn has just filled (every file already there, page-cached).",
        "qrn verify: the verify of the complete 1 GiB package just downloaded (page-cached). "
        "qrn resume: SIGINT to qrn get of the 1 GiB package once half its bytes have crossed "
        "loopback, then the timed `qrn resume ID`; the MiB it moved (over loopback, as above) "
        "show how much was fetched again.",
    ]


def report_skeleton(args, tools, nginx) -> report.Report:
    sets = datasets.all_sets()
    cases = [(f"{key}/{place}", f"{sets[key].title} into {place_text(place)}")
             for key in args.sets for place in args.places]
    extras = []
    if tools.qrn is not None and "big" in args.sets and "qrn" in args.clients:
        # The verify reuses the download of big/disk; the resume always goes to disk.
        if "disk" in args.places:
            extras.append(("qrn verify", "verify a complete page-cached 1 GiB package"))
        extras.append(("qrn resume", "resume a 1 GiB transfer interrupted at about half"))
    if tools.qrn is not None and "tiny" in args.sets and "qrn" in args.clients and \
            "disk" in args.places:
        extras.append(("tiny present", "qrn get of the 20000 small files into a folder that "
                       "holds all of them"))
        extras.append(("tiny verify", "qrn verify of the 20000 small files"))
    title = "Loopback benchmark: qrn get, aria2c, curl" + (" (quick)" if args.quick else "")
    problems = [] if tools.qrn else [f"qrn was not measured: {tools.qrn_problem}."]
    return report.Report(title, machine(tools), notes(args, nginx), cases, extras,
                         problems=problems)


def place_text(place: str) -> str:
    return "a disk folder" if place == "disk" else "/dev/shm"


def prepare_data(args, tools, nginx: Nginx) -> None:
    docroot = args.work / "docroot"
    node_args = datasets.node_arguments(NODE_HOSTS, nginx.node_port)
    sets = datasets.all_sets()
    for key in args.sets:
        say(f"data set {key}: making and publishing (reused when present)")
        if datasets.ensure_published(tools.pack, args.work, docroot, sets[key], node_args):
            say(f"data set {key}: published")
    datasets.publish_node_list(tools.pack, args.work, docroot, node_args)
    for key in args.sets:
        datasets.warm_page_cache(docroot, sets[key])
    os.sync()


@contextlib.contextmanager
def build_lock(hold: bool):
    """Holds the lock that builds in this checkout take, so none competes with a round."""
    if not hold:
        yield
        return
    with open(LOCK, "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)


def load_average() -> str:
    with open("/proc/loadavg") as load:
        return " ".join(load.read().split()[:3])


def probe_urls(args, nginx: Nginx) -> list[str]:
    """The geolocation document and the first file of every set, from every node."""
    servers = clients.Servers(nginx.manifest_address, nginx.node_urls())
    sets = datasets.all_sets()
    urls = [servers.geolocation_url]
    for key in args.sets:
        urls += servers.file_urls(sets[key], sets[key].files[0][0])
    return urls


def stop_on_signal(signum, _frame) -> None:
    raise SystemExit(128 + signum)


def main() -> int:
    args = parse_args()
    args.work.mkdir(parents=True, exist_ok=True)
    signal.signal(signal.SIGTERM, stop_on_signal)
    say("building qrn and qrn-pack (Release, build-bench/"
        + ("head)" if args.head else "tree)"))
    tools = build_tools(ROOT, args.work / "build.log", args.head)
    if tools.qrn is None:
        say(f"qrn is not measured: {tools.qrn_problem}")
    nginx = Nginx(args.work / "docroot")
    prepare_data(args, tools, nginx)
    result = report_skeleton(args, tools, nginx)
    bench = None
    try:
        nginx.start()
        say(f"nginx serving on port {nginx.node_port} (nodes), {nginx.manifest_port} (manifests)")
        check_serving(probe_urls(args, nginx))
        bench = Bench(args, tools, nginx)
        for round_ in range(1, args.rounds + 1):
            with build_lock(not args.no_lock):
                bench.run_round(round_)
    finally:
        nginx.stop()
        if bench is not None:
            bench.cleanup()
            result.runs = bench.runs
    result.machine.append(("load average (1, 5, 15 min) after the runs", load_average()))
    report.write(result, args.out)
    say(f"wrote {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
