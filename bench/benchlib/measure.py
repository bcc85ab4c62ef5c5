"""Runs one client process and measures it: wall time, CPU of the child, peak RSS and the peak
of its anonymous RSS (sampled from /proc, since mapped file pages are not the program's memory)."""

import os
import signal
import subprocess
import threading
import time
from dataclasses import dataclass
from pathlib import Path

SAMPLE_SECONDS = 0.01


@dataclass
class Measurement:
    wall: float  # seconds
    cpu: float  # user + sys seconds of the child
    max_rss_kib: int  # ru_maxrss
    peak_anon_kib: int  # highest RssAnon sampled
    exit_code: int
    timed_out: bool = False


def _rss_anon_kib(pid: int) -> int:
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("RssAnon:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class _AnonSampler(threading.Thread):
    def __init__(self, pid: int):
        super().__init__(daemon=True)
        self.pid = pid
        self.peak_kib = 0
        self.done = threading.Event()

    def run(self) -> None:
        while not self.done.is_set():
            self.peak_kib = max(self.peak_kib, _rss_anon_kib(self.pid))
            self.done.wait(SAMPLE_SECONDS)


def _signal(pid: int, signum: int) -> None:
    try:
        os.kill(pid, signum)
    except ProcessLookupError:
        pass


def _kill_later(pid: int, delay: float, cancelled: threading.Event) -> None:
    def kill() -> None:
        if not cancelled.wait(delay):
            _signal(pid, signal.SIGKILL)
    threading.Thread(target=kill, daemon=True).start()


def _interrupt_when(pid: int, condition, cancelled: threading.Event) -> None:
    def watch() -> None:
        while not cancelled.wait(SAMPLE_SECONDS / 2):
            if condition():
                _signal(pid, signal.SIGINT)
                return
    threading.Thread(target=watch, daemon=True).start()


def run_measured(argv: list[str], log: Path, env: dict | None = None,
                 interrupt_when=None, timeout: float = 600) -> Measurement:
    """Runs argv with stdout and stderr into `log` and waits for it. `interrupt_when`, a function
    polled every few milliseconds, sends one SIGINT once it returns True; after `timeout`
    seconds the process is killed."""
    with open(log, "w") as out:
        start = time.monotonic()
        process = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, env=env)
    sampler = _AnonSampler(process.pid)
    sampler.start()
    finished = threading.Event()
    if interrupt_when is not None:
        _interrupt_when(process.pid, interrupt_when, finished)
    _kill_later(process.pid, timeout, finished)
    # wait4 rather than Popen.wait: it also gives the child's resource usage.
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.monotonic() - start
    finished.set()
    sampler.done.set()
    sampler.join()
    process.returncode = os.waitstatus_to_exitcode(status)
    return Measurement(wall=wall, cpu=usage.ru_utime + usage.ru_stime,
                       max_rss_kib=usage.ru_maxrss, peak_anon_kib=sampler.peak_kib,
                       exit_code=process.returncode,
                       timed_out=process.returncode == -signal.SIGKILL)
