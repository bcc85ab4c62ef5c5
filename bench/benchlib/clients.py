"""The command lines of the three clients for one download of one data set into `dest`."""

import subprocess
from dataclasses import dataclass
from pathlib import Path
from urllib.parse import quote

from .datasets import PARTNER, VERSION, DataSet

ARIA2_OPTIONS = ["-x", "8", "-s", "24", "-k", "4M", "--file-allocation=falloc"]
PARALLEL = 24


@dataclass
class Servers:
    manifest: str  # HOST:PORT of the manifest host
    nodes: list[str]  # base URLs of the content nodes

    def file_urls(self, data: DataSet, path: str) -> list[str]:
        suffix = f"/packages/{PARTNER}/{data.key}/{VERSION}/{quote(path)}"
        return [node + suffix for node in self.nodes]

    @property
    def geolocation_url(self) -> str:
        return f"http://{self.manifest}/geo-location"


def qrn_get(qrn: Path, servers: Servers, data: DataSet, dest: Path) -> list[str]:
    return [str(qrn), "get", "--host", servers.manifest, "--partner", PARTNER,
            "--package", data.key, "--dest", str(dest),
            "--geolocation-url", servers.geolocation_url]


def qrn_verify(qrn: Path, servers: Servers, data: DataSet, dest: Path) -> list[str]:
    return [str(qrn), "verify", "--host", servers.manifest, "--partner", PARTNER,
            "--package", data.key, "--dest", str(dest),
            "--geolocation-url", servers.geolocation_url]


def qrn_resume(qrn: Path, transfer_id: str) -> list[str]:
    return [str(qrn), "resume", transfer_id]


def aria2c(servers: Servers, data: DataSet, dest: Path, scratch: Path) -> list[str]:
    """Every file on one line of an input list, with the URLs of all three mirrors."""
    listing = scratch / "aria2c.list"
    with open(listing, "w") as out:
        for path, _ in data.files:
            target = dest / path
            out.write("\t".join(servers.file_urls(data, path)) + "\n")
            out.write(f"  dir={target.parent}\n  out={target.name}\n")
    command = ["aria2c", *ARIA2_OPTIONS, "--console-log-level=warn", "--summary-interval=0",
               "--auto-file-renaming=false", "-i", str(listing)]
    if len(data.files) > 1:
        command += ["-j", str(PARALLEL)]
    return command


def curl(servers: Servers, data: DataSet, dest: Path, scratch: Path) -> list[str]:
    """One stream for a single file; otherwise parallel transfers spread over the mirrors."""
    common = ["curl", "--fail", "--silent", "--show-error", "--create-dirs"]
    if len(data.files) == 1:
        path = data.files[0][0]
        return [*common, "-o", str(dest / path), servers.file_urls(data, path)[0]]
    config = scratch / "curl.config"
    with open(config, "w") as out:
        for index, (path, _) in enumerate(data.files):
            urls = servers.file_urls(data, path)
            out.write(f'url = "{urls[index % len(urls)]}"\noutput = "{dest / path}"\n')
    return [*common, "-Z", "--parallel-max", str(PARALLEL), "-K", str(config)]


def first_line_of(command: list[str]) -> str:
    try:
        result = subprocess.run(command, capture_output=True, text=True)
    except OSError as error:
        return f"unavailable ({error})"
    return (result.stdout or result.stderr).splitlines()[0].strip()
