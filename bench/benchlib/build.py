"""A Release build of the client and the publisher in build-bench/, one build at a time.

By default the working tree is built (build-bench/tree). With `head` the committed HEAD is
built from a snapshot (build-bench/head), so that other people's unfinished edits in a shared
checkout do not stop the benchmark; files whose bytes did not change keep their time stamps,
so rebuilds stay incremental."""

import filecmp
import os
import shutil
import subprocess
import tarfile
import tempfile
from dataclasses import dataclass
from pathlib import Path

LOCK = "/tmp/qrn-build.lock"


@dataclass
class Tools:
    pack: Path
    # None when the client is not there yet or did not build; `qrn_problem` says why.
    qrn: Path | None
    qrn_problem: str
    source: str  # what was built, in words


def _locked(command: list[str], log) -> int:
    log.write(f"$ {' '.join(command)}\n")
    log.flush()
    return subprocess.run(["flock", LOCK, *command], stdout=log, stderr=subprocess.STDOUT).returncode


def _configure(source: Path, build: Path, log) -> None:
    command = ["cmake", "-S", str(source), "-B", str(build), "-G", "Ninja",
               "-DCMAKE_BUILD_TYPE=Release", "-DQRN_BUILD_APP=OFF", "-DQRN_BUILD_TESTS=OFF"]
    if _locked(command, log) != 0:
        raise RuntimeError(f"cmake configure failed (see {log.name}; bench/run --head builds "
                           "the committed HEAD instead of the working tree)")


def _build_target(build: Path, target: str, log) -> bool:
    jobs = str(os.cpu_count() or 2)
    return _locked(["cmake", "--build", str(build), "-j", jobs, "--target", target], log) == 0


def _sync_tree(fresh: Path, target: Path) -> None:
    """Makes `target` hold exactly the files of `fresh`, touching only the ones that differ."""
    target.mkdir(parents=True, exist_ok=True)
    for path in sorted(fresh.rglob("*")):
        relative = path.relative_to(fresh)
        destination = target / relative
        if path.is_dir():
            destination.mkdir(exist_ok=True)
        elif not destination.is_file() or not filecmp.cmp(path, destination, shallow=False):
            # A fresh time stamp: the copy is newer than what was built from the old bytes.
            shutil.copy(path, destination)
    for path in sorted(target.rglob("*"), reverse=True):
        if not (fresh / path.relative_to(target)).exists():
            shutil.rmtree(path) if path.is_dir() else path.unlink()


def _git(root: Path, *args: str) -> str:
    return subprocess.run(["git", "-C", str(root), *args], capture_output=True, text=True,
                          check=True).stdout.strip()


def _snapshot_head(root: Path, target: Path) -> str:
    commit = _git(root, "log", "-1", "--format=%h (%s)")
    with tempfile.TemporaryDirectory(prefix="qrn-bench-head-") as temp:
        archive = Path(temp) / "head.tar"
        subprocess.run(["git", "-C", str(root), "archive", "-o", str(archive), "HEAD"],
                       check=True)
        fresh = Path(temp) / "tree"
        with tarfile.open(archive) as tar:
            tar.extractall(fresh)
        _sync_tree(fresh, target)
    return commit


def build_tools(root: Path, log_path: Path, head: bool) -> Tools:
    """Builds qrn-pack (required) and qrn (when its folder exists); raises if qrn-pack fails."""
    if head:
        source = root / "build-bench" / "head-source"
        described = f"the committed HEAD {_snapshot_head(root, source)}"
        build = root / "build-bench" / "head"
    else:
        changed = " with uncommitted changes" if _git(root, "status", "--porcelain") else ""
        described = f"the working tree at {_git(root, 'log', '-1', '--format=%h (%s)')}{changed}"
        source, build = root, root / "build-bench" / "tree"
    with open(log_path, "w") as log:
        _configure(source, build, log)
        if not _build_target(build, "qrn-pack", log):
            raise RuntimeError(f"qrn-pack did not build (see {log_path})")
        pack = build / "tools" / "qrn-pack" / "qrn-pack"
        if not (source / "tools" / "qrn" / "CMakeLists.txt").exists():
            return Tools(pack, None, "the client tools/qrn does not exist yet", described)
        if not _build_target(build, "qrn", log):
            return Tools(pack, None, f"the client tools/qrn did not build (see {log_path})",
                         described)
        return Tools(pack, build / "tools" / "qrn" / "qrn", "", described)
