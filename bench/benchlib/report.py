"""bench/RESULTS.md: the machine, the versions, and one table per case with ratios and targets."""

import statistics
from dataclasses import dataclass, field
from pathlib import Path

from .measure import Measurement

# The targets of the work item, each a ratio measured in the same run.
WALL_VS_ARIA2C = 0.6
WALL_VS_CURL = 1.1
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
                   reached=_median([m.reached for m in good if m.reached is not None]))


def _client_row(client: str, s: Summary) -> str:
    spread = "–" if s.wall_min is None else f"{s.wall_min:.2f}–{s.wall_max:.2f}"
    anon = "–" if s.anon is None else f"{_mib(s.anon)} ({_mib(s.anon_max)})"
    return (f"| {client} | {s.ok}/{s.total} | {_seconds(s.wall)} | {spread} | "
            f"{_seconds(s.reached)} | "
            f"{'–' if s.cpu is None else f'{s.cpu:.2f}'} | {_mib(s.rss)} | {anon} |")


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
        lines.append(f"- wall qrn/curl: {_fmt_ratio(wall)} (target ≤ {WALL_VS_CURL}): "
                     f"{_mark(wall, WALL_VS_CURL)}")
    if case.startswith("big/"):
        anon = None if qrn.anon_max is None else qrn.anon_max / 1024
        lines.append(f"- qrn peak RssAnon (highest run): {_mib(qrn.anon_max)} "
                     f"(target < {ANON_LIMIT_MIB} MiB): {_mark(anon, ANON_LIMIT_MIB, True)}")
    every = "PASS" if qrn.ok == qrn.total and qrn.total else "FAIL"
    lines.append(f"- every qrn run completed and checked out: {qrn.ok}/{qrn.total}: {every}")
    return lines


def _fmt_ratio(value: float | None) -> str:
    return "–" if value is None else f"{value:.2f}×"


TABLE_HEAD = ("| client | runs ok | wall median | wall min–max (s) | bytes in | "
              "CPU-s (user+sys) | peak RSS | peak RssAnon median (max) |\n"
              "| --- | --- | --- | --- | --- | --- | --- | --- |")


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
    lines += [f"- round {run.round}: {run.note}" for run in runs if run.note]
    lines += _failures(runs)
    lines.append("")
    return lines


def _summary_table(report: Report) -> list[str]:
    lines = ["| case | qrn runs ok | qrn | aria2c | curl | qrn/aria2c wall (≤ 0.6) | "
             "qrn/curl wall (≤ 1.1) | qrn/aria2c CPU (≤ 1) |",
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
            f"{_fmt_ratio(wall_curl)} {_mark(wall_curl, WALL_VS_CURL)} | "
            f"{_fmt_ratio(cpu)} {_mark(cpu, CPU_VS_ARIA2C)} |")
    return lines


def _summary_extras(report: Report) -> list[str]:
    lines = []
    for case, description in report.extras:
        s = summarize([run for run in report.runs if run.case == case])
        line = f"- {case} ({description}): {_seconds(s.wall)}, {s.ok}/{s.total} runs ok"
        if case == "qrn verify":
            line += f" (target < {VERIFY_LIMIT_S} s: {_mark(s.wall, VERIFY_LIMIT_S, True)})"
        lines.append(line)
    big = [run for run in report.runs if run.case.startswith("big/") and run.client == "qrn"]
    if big:
        anon = summarize(big).anon_max
        lines.append(f"- qrn peak RssAnon for the 1 GiB package, highest run: {_mib(anon)} "
                     f"(target < {ANON_LIMIT_MIB} MiB: "
                     f"{_mark(None if anon is None else anon / 1024, ANON_LIMIT_MIB, True)})")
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
