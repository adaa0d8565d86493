"""The package's own PEP 517 build backend: a pure-Python wheel and an sdist.

The package has no compiled code and no build dependency, so that
``pip install ./bindings/python`` works with no index and no network. The
metadata comes from ``pyproject.toml``'s ``[project]`` table, the version
from ``orrim/__init__.py`` (``__version__``), the long description from
``README.md``. Archives are reproducible: sorted entries, fixed permissions
and the time of ``SOURCE_DATE_EPOCH`` (or 1980-01-01).
"""

from __future__ import annotations

import base64
import gzip
import hashlib
import io
import os
import re
import tarfile
import time
import zipfile
from pathlib import Path
from typing import Any, Iterator, Optional

ROOT = Path(__file__).resolve().parent.parent
PACKAGE = "orrim"
#: What an sdist holds besides the package: enough to build it again.
SDIST_EXTRA = ("pyproject.toml", "README.md", "backend/orrim_backend.py", "tests")

__all__ = [
    "get_requires_for_build_wheel",
    "get_requires_for_build_sdist",
    "prepare_metadata_for_build_wheel",
    "build_wheel",
    "build_sdist",
]


# Metadata -------------------------------------------------------------------


def _project() -> dict[str, Any]:
    text = (ROOT / "pyproject.toml").read_text(encoding="utf-8")
    try:
        import tomllib
    except ImportError:  # before Python 3.11: read the table's one-line entries
        return _project_lines(text)
    return tomllib.loads(text)["project"]


def _project_lines(text: str) -> dict[str, Any]:
    """``key = "text"`` and ``key = ["text", ...]`` lines of the [project] table."""
    table = re.search(r"^\[project\]\n(.*?)(?=^\[|\Z)", text, re.M | re.S)
    project: dict[str, Any] = {}
    lines = table.group(1) if table else ""
    for key, value in re.findall(r'^(\S+)\s*=\s*(".*"|\[.*\])\s*$', lines, re.M):
        strings = re.findall(r'"([^"]*)"', value)
        project[key] = strings if value.startswith("[") else strings[0]
    return project


def _version() -> str:
    source = (ROOT / PACKAGE / "__init__.py").read_text(encoding="utf-8")
    match = re.search(r'^__version__ = "([^"]+)"$', source, re.M)
    if not match:
        raise RuntimeError(f"no __version__ in {PACKAGE}/__init__.py")
    return match.group(1)


def _metadata() -> str:
    project = _project()
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {project['name']}",
        f"Version: {_version()}",
        f"Summary: {project['description']}",
    ]
    if "requires-python" in project:
        lines.append(f"Requires-Python: {project['requires-python']}")
    if project.get("keywords"):
        lines.append(f"Keywords: {','.join(project['keywords'])}")
    for classifier in project.get("classifiers", []):
        lines.append(f"Classifier: {classifier}")
    lines.append("Description-Content-Type: text/markdown")
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    return "\n".join(lines) + "\n\n" + readme


def _distribution() -> str:
    return f"{PACKAGE}-{_version()}"


def _dist_info() -> str:
    return f"{_distribution()}.dist-info"


def _wheel_file() -> str:
    fields = ["Wheel-Version: 1.0", "Generator: orrim_backend", "Root-Is-Purelib: true",
              "Tag: py3-none-any"]
    return "\n".join(fields) + "\n"


def _package_files() -> Iterator[Path]:
    for path in sorted((ROOT / PACKAGE).rglob("*")):
        if path.is_file() and path.suffix in (".py", ".typed"):  # no byte code
            yield path


# Archives -------------------------------------------------------------------


def _timestamp() -> float:
    return float(os.environ.get("SOURCE_DATE_EPOCH", 315532800))  # 1980-01-01


def _record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode("ascii")
    return f"{name},sha256={digest},{len(data)}"


def _wheel_contents() -> list[tuple[str, bytes]]:
    files = [(path.relative_to(ROOT).as_posix(), path.read_bytes()) for path in _package_files()]
    dist_info = _dist_info()
    files.append((f"{dist_info}/METADATA", _metadata().encode("utf-8")))
    files.append((f"{dist_info}/WHEEL", _wheel_file().encode("ascii")))
    files.append((f"{dist_info}/top_level.txt", f"{PACKAGE}\n".encode("ascii")))
    record = [_record_line(name, data) for name, data in files] + [f"{dist_info}/RECORD,,"]
    files.append((f"{dist_info}/RECORD", ("\n".join(record) + "\n").encode("utf-8")))
    return files


def _wheel_bytes() -> bytes:
    stamp = time.gmtime(max(_timestamp(), 315532800))[:6]
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", compression=zipfile.ZIP_DEFLATED) as wheel:
        for name, data in _wheel_contents():
            info = zipfile.ZipInfo(name, date_time=stamp)
            info.external_attr = 0o644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(info, data)
    return buffer.getvalue()


def _sdist_bytes(base: str) -> bytes:
    paths = list(_package_files())
    for extra in SDIST_EXTRA:
        path = ROOT / extra
        if path.is_dir():
            paths += [p for p in sorted(path.rglob("*"))
                      if p.is_file() and p.parent.name != "__pycache__"]
        else:
            paths.append(path)
    files = [(path.relative_to(ROOT).as_posix(), path.read_bytes()) for path in paths]
    files.append(("PKG-INFO", _metadata().encode("utf-8")))
    stamp = int(_timestamp())
    buffer = io.BytesIO()
    # The gzip header's own time is fixed too, so that equal trees give equal bytes.
    with gzip.GzipFile(fileobj=buffer, mode="wb", mtime=stamp) as compressed:
        with tarfile.open(fileobj=compressed, mode="w", format=tarfile.PAX_FORMAT) as archive:
            for relative, data in sorted(files):
                info = tarfile.TarInfo(f"{base}/{relative}")
                info.size, info.mtime, info.mode = len(data), stamp, 0o644
                info.uname = info.gname = ""
                archive.addfile(info, io.BytesIO(data))
    return buffer.getvalue()


# The hooks ------------------------------------------------------------------


def get_requires_for_build_wheel(config_settings: Optional[dict[str, Any]] = None) -> list[str]:
    """Nothing: the backend needs only the standard library."""
    return []


def get_requires_for_build_sdist(config_settings: Optional[dict[str, Any]] = None) -> list[str]:
    """Nothing: the backend needs only the standard library."""
    return []


def prepare_metadata_for_build_wheel(
    metadata_directory: str, config_settings: Optional[dict[str, Any]] = None
) -> str:
    """Writes the wheel's .dist-info directory (METADATA and WHEEL) and returns its name."""
    dist_info = Path(metadata_directory) / _dist_info()
    dist_info.mkdir(parents=True, exist_ok=True)
    (dist_info / "METADATA").write_text(_metadata(), encoding="utf-8")
    (dist_info / "WHEEL").write_text(_wheel_file(), encoding="ascii")
    return dist_info.name


def build_wheel(
    wheel_directory: str,
    config_settings: Optional[dict[str, Any]] = None,
    metadata_directory: Optional[str] = None,
) -> str:
    """Builds ``orrim-<version>-py3-none-any.whl`` in ``wheel_directory``; returns its name."""
    name = f"{_distribution()}-py3-none-any.whl"
    data = _wheel_bytes()  # made whole before anything is written
    Path(wheel_directory).mkdir(parents=True, exist_ok=True)
    (Path(wheel_directory) / name).write_bytes(data)
    return name


def build_sdist(sdist_directory: str, config_settings: Optional[dict[str, Any]] = None) -> str:
    """Builds ``orrim-<version>.tar.gz`` in ``sdist_directory``; returns its name."""
    base = _distribution()
    data = _sdist_bytes(base)
    Path(sdist_directory).mkdir(parents=True, exist_ok=True)
    (Path(sdist_directory) / f"{base}.tar.gz").write_bytes(data)
    return f"{base}.tar.gz"
