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
    max_rss_kib: int  # the highest VmHWM sampled
    peak_anon_kib: int  # highest RssAnon sampled
    exit_code: int
    reached: float | None = None  # when `reached_when` first held, in seconds
    timed_out: bool = False
    sys_cpu: float = 0.0  # sys seconds of the child (part of `cpu`)


def _memory_kib(pid: int) -> tuple[int, int]:
    """VmHWM (the peak RSS so far) and RssAnon of a process; zeros once it has ended."""
    peak = anon = 0
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    peak = int(line.split()[1])
                elif line.startswith("RssAnon:"):
                    anon = int(line.split()[1])
    except OSError:
        pass
    return peak, anon


class _MemorySampler(threading.Thread):
    # ru_maxrss would do for the peak RSS, but Linux carries it over exec, so a child forked
    # from this (larger) Python process would report the parent's size: VmHWM is the exec'd
    # program's own.
    def __init__(self, pid: int):
        super().__init__(daemon=True)
        self.pid = pid
        self.peak_kib = 0
        self.peak_anon_kib = 0
        self.done = threading.Event()

    def run(self) -> None:
        while not self.done.is_set():
            peak, anon = _memory_kib(self.pid)
            self.peak_kib = max(self.peak_kib, peak)
            self.peak_anon_kib = max(self.peak_anon_kib, anon)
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


class _Watcher(threading.Thread):
    """Polls two optional conditions: `interrupt_when` sends one SIGINT once it holds;
    `reached_when` notes when it first holds (seconds since `start`)."""

    def __init__(self, pid: int, start: float, interrupt_when, reached_when):
        super().__init__(daemon=True)
        self.pid, self.start_time = pid, start
        self.interrupt_when, self.reached_when = interrupt_when, reached_when
        self.reached_at: float | None = None
        self.done = threading.Event()

    def run(self) -> None:
        while not self.done.wait(SAMPLE_SECONDS / 2):
            if self.reached_when is not None and self.reached_when():
                self.reached_at = time.monotonic() - self.start_time
                self.reached_when = None
            if self.interrupt_when is not None and self.interrupt_when():
                _signal(self.pid, signal.SIGINT)
                self.interrupt_when = None
            if self.reached_when is None and self.interrupt_when is None:
                return


def run_measured(argv: list[str], log: Path, env: dict | None = None,
                 interrupt_when=None, reached_when=None, timeout: float = 600) -> Measurement:
    """Runs argv with stdout and stderr into `log` and waits for it. `interrupt_when` and
    `reached_when` are functions polled every few milliseconds (see _Watcher); after `timeout`
    seconds the process is killed."""
    with open(log, "w") as out:
        start = time.monotonic()
        process = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, env=env)
    sampler = _MemorySampler(process.pid)
    sampler.start()
    watcher = _Watcher(process.pid, start, interrupt_when, reached_when)
    watcher.start()
    finished = threading.Event()
    _kill_later(process.pid, timeout, finished)
    # wait4 rather than Popen.wait: it also gives the child's resource usage.
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.monotonic() - start
    finished.set()
    for thread in (sampler, watcher):
        thread.done.set()
        thread.join()
    if watcher.reached_when is not None and watcher.reached_when():
        # Reached between the last poll and the exit.
        watcher.reached_at = wall
    process.returncode = os.waitstatus_to_exitcode(status)
    return Measurement(wall=wall, cpu=usage.ru_utime + usage.ru_stime,
                       max_rss_kib=sampler.peak_kib, peak_anon_kib=sampler.peak_anon_kib,
                       exit_code=process.returncode, reached=watcher.reached_at,
                       timed_out=process.returncode == -signal.SIGKILL, sys_cpu=usage.ru_stime)
