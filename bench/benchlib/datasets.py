"""The packages the benchmark downloads: made once, published with qrn-pack, checked after runs."""

import json
import os
import random
import shutil
import subprocess
from dataclasses import dataclass
from pathlib import Path

PARTNER = "bench"
VERSION = "1"
CHUNK_SIZE = 4 * 1024 * 1024
SEED = 20261215
# Bumped whenever the contents of a set change, so that an old work folder is published again.
LAYOUT = 1
# A tiny package whose publication rewrites the partner's node list for this run's ports.
NODE_LIST_PACKAGE = "node-list"
MiB = 1024 * 1024


@dataclass(frozen=True)
class DataSet:
    key: str  # the package identifier
    title: str
    files: tuple[tuple[str, int], ...]  # relative path ("/" separated), size in bytes

    @property
    def total_bytes(self) -> int:
        return sum(size for _, size in self.files)


def all_sets() -> dict[str, DataSet]:
    rng = random.Random(SEED)
    small = tuple((f"d{i // 100:02d}/f{i:04d}.bin", rng.randint(4 * 1024, 64 * 1024))
                  for i in range(2000))
    tiny = tuple((f"t{i // 200:03d}/f{i:05d}.bin", rng.randint(1024, 8 * 1024))
                 for i in range(20000))
    return {
        "big": DataSet("big", "1 GiB file", (("big.bin", 1024 * MiB),)),
        "small": DataSet("small", "2000 files of 4-64 KiB", small),
        "medium": DataSet("medium", "20 files of 50 MiB", tuple(
            (f"m{i:02d}.bin", 50 * MiB) for i in range(20))),
        "tiny": DataSet("tiny", "20000 files of 1-8 KiB", tiny),
        "huge": DataSet("huge", "4 GiB file", (("huge.bin", 4096 * MiB),)),
    }


def package_dir(docroot: Path, data: DataSet) -> Path:
    """Where the content nodes serve the set's files from (the default node path)."""
    return docroot / "packages" / PARTNER / data.key / VERSION


def _marker(work: Path, data: DataSet) -> Path:
    return work / "published" / f"{data.key}.json"


def _description(data: DataSet) -> dict:
    return {"layout": LAYOUT, "chunk": CHUNK_SIZE, "files": [list(f) for f in data.files]}


def _is_published(work: Path, docroot: Path, data: DataSet) -> bool:
    marker = _marker(work, data)
    if not marker.exists():
        return False
    if json.loads(marker.read_text()) != _description(data):
        return False
    folder = package_dir(docroot, data)
    return all((folder / path).is_file() and (folder / path).stat().st_size == size
               for path, size in data.files)


def _write_random_file(path: Path, size: int) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "wb") as out:
        left = size
        while left:
            block = min(left, 16 * MiB)
            out.write(os.urandom(block))
            left -= block


def node_arguments(node_hosts: list[str], port: int) -> list[str]:
    arguments = []
    for host in node_hosts:
        arguments += ["--node", f"{host}:{port}"]
    return arguments


def _publish(pack: Path, docroot: Path, key: str, name: str, source: Path,
             node_args: list[str], log: Path) -> None:
    command = [str(pack), "--partner", PARTNER, "--package", key, "--version", VERSION,
               "--name", name, "--chunk-size", str(CHUNK_SIZE), *node_args,
               "--geo-country", "SE", "--current", "--out", str(docroot), str(source)]
    with open(log, "a") as out:
        if subprocess.run(command, stdout=out, stderr=subprocess.STDOUT).returncode != 0:
            raise RuntimeError(f"qrn-pack failed for {key} (see {log})")


def ensure_published(pack: Path, work: Path, docroot: Path, data: DataSet,
                     node_args: list[str]) -> bool:
    """Makes and publishes the set unless the work folder holds it already; True if it did."""
    if _is_published(work, docroot, data):
        return False
    source = work / "source" / data.key
    shutil.rmtree(source, ignore_errors=True)
    for path, size in data.files:
        _write_random_file(source / path, size)
    _publish(pack, docroot, data.key, data.title, source, node_args, work / "publish.log")
    # The document root holds the only copy needed from now on.
    shutil.rmtree(source)
    _marker(work, data).parent.mkdir(parents=True, exist_ok=True)
    _marker(work, data).write_text(json.dumps(_description(data)))
    return True


def publish_node_list(pack: Path, work: Path, docroot: Path, node_args: list[str]) -> None:
    """Rewrites nodes/<partner>.xml for this run's ports without touching the data sets."""
    source = work / "source" / NODE_LIST_PACKAGE
    source.mkdir(parents=True, exist_ok=True)
    (source / "nodes.txt").write_text("node list of this run\n")
    _publish(pack, docroot, NODE_LIST_PACKAGE, "node list", source, node_args,
             work / "publish.log")


def warm_page_cache(docroot: Path, data: DataSet) -> None:
    """Reads every served file once, so that the servers send from the page cache."""
    folder = package_dir(docroot, data)
    for path, _ in data.files:
        with open(folder / path, "rb") as source:
            while source.read(16 * MiB):
                pass


def _same_bytes(expected: Path, actual: Path) -> bool:
    with open(expected, "rb") as a, open(actual, "rb") as b:
        while True:
            block = a.read(8 * MiB)
            if block != b.read(8 * MiB):
                return False
            if not block:
                return True


def check_download(docroot: Path, data: DataSet, dest: Path) -> str | None:
    """None when every file of the set is in `dest` with the published bytes; else the fault."""
    folder = package_dir(docroot, data)
    for path, size in data.files:
        actual = dest / path
        if not actual.is_file():
            return f"{path} is missing"
        if actual.stat().st_size != size:
            return f"{path} has {actual.stat().st_size} bytes, not {size}"
        if not _same_bytes(folder / path, actual):
            return f"{path} differs from the published file"
    return None
