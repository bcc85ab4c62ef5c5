"""bench/RESULTS.md: the machine, the versions, and one table per case with ratios and targets."""

import statistics
from dataclasses import dataclass, field
from pathlib import Path

from .measure import Measurement

# The targets of the work item, each a ratio measured in the same run.
WALL_VS_ARIA2C = 0.6
WALL_VS_CURL = 1.1
# Many small files and the 4 GiB file: qrn at least as fast as curl.
WALL_VS_CURL_BY_SET = {"small": 1.0, "tiny": 1.0, "huge": 1.0}
# The 1 GiB file: qrn's CPU against curl's single stream.
CPU_VS_CURL_BIG = 0.8
CPU_VS_ARIA2C = 1.0
ANON_LIMIT_MIB = 64
VERIFY_LIMIT_S = 0.3

# Medians measured on this machine when the work item was written (aria2c, curl), for context.
REFERENCE = {
    "big/disk": ("2.05 s, 1.33 CPU-s, 25 MiB RSS", "1.07 s"),
    "big/shm": ("1.19 s", "0.78 s"),
    "small/disk": ("3.2 s", "0.17 s"),
    "medium/disk": ("2.44 s", "1.13 s"),
}


@dataclass
class Run:
    case: str  # "<set>/<place>" or the name of an extra case
    client: str
    round: int
    measurement: Measurement | None
    error: str | None  # None when the run finished and its result checked out
    note: str = ""


@dataclass
class Report:
    title: str
    machine: list[tuple[str, str]]
    notes: list[str]
    cases: list[tuple[str, str]]  # (case, description) in order
    extras: list[tuple[str, str]]
    runs: list[Run] = field(default_factory=list)
    problems: list[str] = field(default_factory=list)


def _ok(runs: list[Run]) -> list[Measurement]:
    return [run.measurement for run in runs if run.error is None]


def _median(values: list[float]) -> float | None:
    return statistics.median(values) if values else None


def _seconds(value: float | None) -> str:
    return "–" if value is None else f"{value:.2f} s"


def _mib(kib: float | None) -> str:
    return "–" if kib is None else f"{kib / 1024:.0f} MiB"


def _ratio(a: float | None, b: float | None) -> float | None:
    return None if a is None or not b else a / b


def _mark(value: float | None, limit: float, strict: bool = False) -> str:
    if value is None:
        return "no figure"
    passed = value < limit if strict else value <= limit
    return "PASS" if passed else "FAIL"


@dataclass
class Summary:
    ok: int
    total: int
    wall: float | None
    wall_min: float | None
    wall_max: float | None
    cpu: float | None
    rss: float | None
    anon: float | None
    anon_max: float | None
    reached: float | None
    sys: float | None


def wall_vs_curl_target(case: str) -> float:
    return WALL_VS_CURL_BY_SET.get(case.split("/")[0], WALL_VS_CURL)


def summarize(runs: list[Run]) -> Summary:
    good = _ok(runs)
    walls = [m.wall for m in good]
    anons = [m.peak_anon_kib for m in good]
    return Summary(ok=len(good), total=len(runs), wall=_median(walls),
                   wall_min=min(walls) if walls else None,
                   wall_max=max(walls) if walls else None,
                   cpu=_median([m.cpu for m in good]),
                   rss=_median([m.max_rss_kib for m in good]),
                   anon=_median(anons), anon_max=max(anons) if anons else None,
                   reached=_median([m.reached for m in good if m.reached is not None]),
                   sys=_median([m.sys_cpu for m in good]))


def _client_row(client: str, s: Summary) -> str:
    spread = "–" if s.wall_min is None else f"{s.wall_min:.2f}–{s.wall_max:.2f}"
    anon = "–" if s.anon is None else f"{_mib(s.anon)} ({_mib(s.anon_max)})"
    return (f"| {client} | {s.ok}/{s.total} | {_seconds(s.wall)} | {spread} | "
            f"{_seconds(s.reached)} | "
            f"{'–' if s.cpu is None else f'{s.cpu:.2f}'} | "
            f"{'–' if s.sys is None else f'{s.sys:.2f}'} | {_mib(s.rss)} | {anon} |")


def _targets(case: str, by_client: dict[str, Summary]) -> list[str]:
    qrn, aria, curl = (by_client.get(c) for c in ("qrn", "aria2c", "curl"))
    if qrn is None:
        return []
    lines = []
    if aria is not None:
        wall = _ratio(qrn.wall, aria.wall)
        cpu = _ratio(qrn.cpu, aria.cpu)
        lines.append(f"- wall qrn/aria2c: {_fmt_ratio(wall)} (target ≤ {WALL_VS_ARIA2C}): "
                     f"{_mark(wall, WALL_VS_ARIA2C)}")
        lines.append(f"- CPU qrn/aria2c: {_fmt_ratio(cpu)} (target ≤ {CPU_VS_ARIA2C}): "
                     f"{_mark(cpu, CPU_VS_ARIA2C)}")
    if curl is not None:
        wall = _ratio(qrn.wall, curl.wall)
        target = wall_vs_curl_target(case)
        lines.append(f"- wall qrn/curl: {_fmt_ratio(wall)} (target ≤ {target}): "
                     f"{_mark(wall, target)}")
        if case.startswith("big/"):
            cpu = _ratio(qrn.cpu, curl.cpu)
            lines.append(f"- CPU qrn/curl: {_fmt_ratio(cpu)} (target ≤ {CPU_VS_CURL_BIG}): "
                         f"{_mark(cpu, CPU_VS_CURL_BIG)}")
        if case.startswith("huge/"):
            sys = _ratio(qrn.sys, curl.sys)
            lines.append(f"- system CPU qrn/curl: {_fmt_ratio(sys)} ({_cpu(qrn.sys)} against "
                         f"{_cpu(curl.sys)}; target ≤ 1.0): {_mark(sys, 1.0)}")
    if case.startswith(("big/", "tiny/")):
        anon = None if qrn.anon_max is None else qrn.anon_max / 1024
        lines.append(f"- qrn peak RssAnon (highest run): {_mib(qrn.anon_max)} "
                     f"(target < {ANON_LIMIT_MIB} MiB): {_mark(anon, ANON_LIMIT_MIB, True)}")
    every = "PASS" if qrn.ok == qrn.total and qrn.total else "FAIL"
    lines.append(f"- every qrn run completed and checked out: {qrn.ok}/{qrn.total}: {every}")
    return lines


def _cpu(value: float | None) -> str:
    return "–" if value is None else f"{value:.2f} s"


def _fmt_ratio(value: float | None) -> str:
    return "–" if value is None else f"{value:.2f}×"


TABLE_HEAD = ("| client | runs ok | wall median | wall min–max (s) | bytes in | "
              "CPU-s (user+sys) | sys CPU-s | peak RSS | peak RssAnon median (max) |\n"
              "| --- | --- | --- | --- | --- | --- | --- | --- | --- |")


def _case_section(report: Report, case: str, description: str) -> list[str]:
    runs = [run for run in report.runs if run.case == case]
    clients = list(dict.fromkeys(run.client for run in runs))
    by_client = {client: summarize([r for r in runs if r.client == client]) for client in clients}
    lines = [f"### {case}: {description}", "", TABLE_HEAD]
    lines += [_client_row(client, by_client[client]) for client in clients]
    lines.append("")
    if case in REFERENCE:
        aria, curl = REFERENCE[case]
        lines += [f"Figures in the work item for this case: aria2c {aria}; curl {curl}.", ""]
    lines += _targets(case, by_client)
    lines += _failures(runs)
    lines.append("")
    return lines


def _failures(runs: list[Run]) -> list[str]:
    return [f"- failed: {run.client}, round {run.round}: {run.error}"
            for run in runs if run.error is not None]


def _extra_section(report: Report, case: str, description: str) -> list[str]:
    runs = [run for run in report.runs if run.case == case]
    s = summarize(runs)
    lines = [f"### {case}: {description}", "", TABLE_HEAD, _client_row("qrn", s), ""]
    if case == "qrn verify":
        lines.append(f"- verify median {_seconds(s.wall)} (target < {VERIFY_LIMIT_S} s): "
                     f"{_mark(s.wall, VERIFY_LIMIT_S, True)}")
    if case.startswith("tiny "):
        lines.append(_anon_line(s))
    lines += [f"- round {run.round}: {run.note}" for run in runs if run.note]
    lines += _failures(runs)
    lines.append("")
    return lines


def _anon_line(s: Summary) -> str:
    anon = None if s.anon_max is None else s.anon_max / 1024
    return (f"- qrn peak RssAnon (highest run): {_mib(s.anon_max)} (target < {ANON_LIMIT_MIB} "
            f"MiB): {_mark(anon, ANON_LIMIT_MIB, True)}")


def _summary_table(report: Report) -> list[str]:
    lines = ["| case | qrn runs ok | qrn | aria2c | curl | qrn/aria2c wall (≤ 0.6) | "
             "qrn/curl wall (target) | qrn/aria2c CPU (≤ 1) |",
             "| --- | --- | --- | --- | --- | --- | --- | --- |"]
    for case, _ in report.cases:
        runs = [run for run in report.runs if run.case == case]
        s = {c: summarize([r for r in runs if r.client == c]) for c in ("qrn", "aria2c", "curl")}
        cells = [_seconds(s[c].wall) if s[c].total else "not run" for c in s]
        wall_aria = _ratio(s["qrn"].wall, s["aria2c"].wall)
        wall_curl = _ratio(s["qrn"].wall, s["curl"].wall)
        cpu = _ratio(s["qrn"].cpu, s["aria2c"].cpu)
        if not s["qrn"].total:
            lines.append(f"| {case} | – | {' | '.join(cells)} | | | |")
            continue
        lines.append(
            f"| {case} | {s['qrn'].ok}/{s['qrn'].total} | {' | '.join(cells)} | "
            f"{_fmt_ratio(wall_aria)} {_mark(wall_aria, WALL_VS_ARIA2C)} | "
            f"{_fmt_ratio(wall_curl)} (≤ {wall_vs_curl_target(case)}) "
            f"{_mark(wall_curl, wall_vs_curl_target(case))} | "
            f"{_fmt_ratio(cpu)} {_mark(cpu, CPU_VS_ARIA2C)} |")
    return lines


def _summary_extras(report: Report) -> list[str]:
    lines = []
    for case, description in report.extras:
        s = summarize([run for run in report.runs if run.case == case])
        line = f"- {case} ({description}): {_seconds(s.wall)}, {s.ok}/{s.total} runs ok"
        if case == "qrn verify":
            line += f" (target < {VERIFY_LIMIT_S} s: {_mark(s.wall, VERIFY_LIMIT_S, True)})"
        if case.startswith("tiny "):
            line += f"; {_anon_line(s)[2:]}"
        lines.append(line)
    for key, title in (("big", "the 1 GiB package"), ("tiny", "the 20000 small files")):
        runs = [run for run in report.runs if run.case.startswith(f"{key}/") and
                run.client == "qrn"]
        if not runs:
            continue
        anon = summarize(runs).anon_max
        lines.append(f"- qrn peak RssAnon for {title}, highest run: {_mib(anon)} "
                     f"(target < {ANON_LIMIT_MIB} MiB: "
                     f"{_mark(None if anon is None else anon / 1024, ANON_LIMIT_MIB, True)})")
    for case in (c for c, _ in report.cases if c.startswith(("big/", "huge/"))):
        runs = [run for run in report.runs if run.case == case]
        qrn = summarize([r for r in runs if r.client == "qrn"])
        curl = summarize([r for r in runs if r.client == "curl"])
        if not qrn.total or not curl.total:
            continue
        if case.startswith("big/"):
            cpu = _ratio(qrn.cpu, curl.cpu)
            lines.append(f"- {case} CPU qrn/curl: {_fmt_ratio(cpu)} (target ≤ {CPU_VS_CURL_BIG}: "
                         f"{_mark(cpu, CPU_VS_CURL_BIG)})")
        else:
            sys = _ratio(qrn.sys, curl.sys)
            lines.append(f"- {case} system CPU qrn/curl: {_fmt_ratio(sys)} (target ≤ 1.0: "
                         f"{_mark(sys, 1.0)})")
    return [""] + lines if lines else []


def render(report: Report) -> str:
    lines = [f"# {report.title}", "", "## Machine", ""]
    lines += [f"- {name}: {value}" for name, value in report.machine]
    lines += ["", "## How it was measured", ""]
    lines += [f"- {note}" for note in report.notes]
    if report.problems:
        lines += ["", "## Problems", ""]
        lines += [f"- {problem}" for problem in report.problems]
    lines += ["", "## Summary (medians)", ""]
    lines += _summary_table(report)
    lines += _summary_extras(report)
    lines += ["", "## Cases", ""]
    for case, description in report.cases:
        lines += _case_section(report, case, description)
    for case, description in report.extras:
        lines += _extra_section(report, case, description)
    return "\n".join(lines).rstrip() + "\n"


def write(report: Report, path: Path) -> None:
    """Writes the report; sections of other scripts (from a line "<!-- ..." on) stay."""
    kept = ""
    if path.exists():
        old = path.read_text()
        start = old.find("\n<!-- ")
        if start >= 0:
            kept = "\n" + old[start + 1:]
    path.write_text(render(report).rstrip("\n") + "\n" + kept)
