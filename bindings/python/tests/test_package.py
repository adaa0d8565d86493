"""The package as users get it: the backend's wheel and sdist, an offline
pip install, and the installed copy at work in a fresh interpreter."""

from __future__ import annotations

import base64
import csv
import hashlib
import importlib
import io
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest
import zipfile
from pathlib import Path

import orrim

from support import build_file

SOURCE = Path(__file__).resolve().parent.parent
WHEEL = f"orrim-{orrim.__version__}-py3-none-any.whl"
SDIST = f"orrim-{orrim.__version__}.tar.gz"
LIBRARIES = ("liborrim.so.1", "liborrim_messages.so.1", "liborrim_connections.so.1")

# Run by the installed copy: it must come from the install directory, find
# the libraries, and carry a payload in fragments between two endpoints.
EXCHANGE = """
import sys
sys.path.insert(0, sys.argv[1])
import orrim
assert orrim.__file__.startswith(sys.argv[1]), orrim.__file__
assert orrim.version_string() == orrim.__version__
inbox = []
got = []
with orrim.Endpoint(lambda s, d: inbox.append(d), None) as a, \\
        orrim.Endpoint(None, lambda s, p: got.append(p)) as b:
    a.send(bytes(range(256)) * 10)
    for datagram in inbox:
        b.receive(datagram)
assert got == [bytes(range(256)) * 10], got
assert len(inbox) == 3
print("installed copy works")
"""


def load_backend():
    """The in-tree backend, as pip finds it through backend-path."""
    sys.path.insert(0, str(SOURCE / "backend"))
    try:
        return importlib.import_module("orrim_backend")
    finally:
        sys.path.pop(0)


def child_environment(**changes: str | None) -> dict[str, str]:
    environment = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    environment.pop("PYTHONPATH", None)
    for key, value in changes.items():
        if value is None:
            environment.pop(key, None)
        else:
            environment[key] = value
    return environment


class ArchivesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls) -> None:
        cls.backend = load_backend()
        cls.directory = Path(tempfile.mkdtemp(prefix="orrim-archives-"))
        cls.addClassCleanup(shutil.rmtree, cls.directory)

    def test_the_hooks_need_nothing(self) -> None:
        self.assertEqual(self.backend.get_requires_for_build_wheel(), [])
        self.assertEqual(self.backend.get_requires_for_build_sdist(), [])

    def test_the_wheel_holds_the_package_and_a_true_record(self) -> None:
        name = self.backend.build_wheel(str(self.directory / "wheel"))
        self.assertEqual(name, WHEEL)
        path = self.directory / "wheel" / name
        with zipfile.ZipFile(path) as wheel:
            names = set(wheel.namelist())
            dist_info = f"orrim-{orrim.__version__}.dist-info"
            modules = {p.relative_to(SOURCE).as_posix() for p in (SOURCE / "orrim").rglob("*")
                       if p.suffix in (".py", ".typed")}
            self.assertIn("orrim/_native/core_library.py", modules)  # the subpackage too
            self.assertEqual(names - {n for n in names if n.startswith(dist_info + "/")}, modules)
            for module in modules:
                self.assertEqual(wheel.read(module), (SOURCE / module).read_bytes())
            record = list(csv.reader(io.StringIO(wheel.read(f"{dist_info}/RECORD").decode())))
            self.assertEqual({row[0] for row in record}, names)
            for file, digest, size in record:
                if file == f"{dist_info}/RECORD":
                    self.assertEqual((digest, size), ("", ""))
                    continue
                data = wheel.read(file)
                digest_bytes = hashlib.sha256(data).digest()
                expected = base64.urlsafe_b64encode(digest_bytes).rstrip(b"=").decode()
                self.assertEqual((digest, int(size)), (f"sha256={expected}", len(data)), file)
            metadata = wheel.read(f"{dist_info}/METADATA").decode()
            head = metadata.split("\n\n", 1)[0]
            headers = dict(line.split(": ", 1) for line in head.splitlines())
            self.assertEqual((headers["Name"], headers["Version"]), ("orrim", orrim.__version__))
            self.assertEqual(headers["Version"], orrim.version_string())
            self.assertIn("```python", metadata)  # the README is the description
            self.assertIn("Tag: py3-none-any", wheel.read(f"{dist_info}/WHEEL").decode())
        # The same tree gives the same bytes.
        self.backend.build_wheel(str(self.directory / "again"))
        self.assertEqual(path.read_bytes(), (self.directory / "again" / name).read_bytes())

    def test_the_sdist_holds_what_builds_the_package_again(self) -> None:
        name = self.backend.build_sdist(str(self.directory / "sdist"))
        self.assertEqual(name, SDIST)
        with tarfile.open(self.directory / "sdist" / name) as sdist:
            names = set(sdist.getnames())
        base = f"orrim-{orrim.__version__}/"
        for required in ("PKG-INFO", "pyproject.toml", "README.md", "backend/orrim_backend.py",
                         "orrim/__init__.py", "orrim/_native/__init__.py",
                         "orrim/_native/loading.py", "tests/test_layout.py"):
            self.assertIn(base + required, names)
        self.assertFalse([n for n in names if "__pycache__" in n or not n.startswith(base)])


class InstallTest(unittest.TestCase):
    """pip, offline, through the in-tree backend; then the installed copy alone."""

    @classmethod
    def setUpClass(cls) -> None:
        cls.directory = Path(tempfile.mkdtemp(prefix="orrim-install-"))
        cls.addClassCleanup(shutil.rmtree, cls.directory)

    def pip_install(self, what: str, target: Path) -> None:
        command = [sys.executable, "-m", "pip", "install", "--no-index", "--no-deps",
                   "--no-cache-dir", "--disable-pip-version-check", "--root-user-action=ignore",
                   "--quiet", "--target", str(target), what]
        result = subprocess.run(command, env=child_environment(), cwd=self.directory,
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def run_installed(self, target: Path, **environment: str | None) -> None:
        # -I: no PYTHONPATH, no user site, not the current directory: only
        # the install directory the script puts first.
        result = subprocess.run([sys.executable, "-I", "-c", EXCHANGE, str(target)],
                                env=child_environment(**environment), cwd=self.directory,
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(result.stdout, "installed copy works\n")

    def test_installed_from_the_source_folder(self) -> None:
        target = self.directory / "from-source"
        self.pip_install(str(SOURCE), target)
        self.assertTrue((target / "orrim" / "_native" / "connections_library.py").is_file())
        self.assertTrue((target / f"orrim-{orrim.__version__}.dist-info" / "RECORD").is_file())
        library_dir = build_file("ORRIM_LIBRARY_DIR")
        with self.subTest("through the loader's search path"):
            self.run_installed(target, ORRIM_LIBRARY_DIR=None, LD_LIBRARY_PATH=library_dir)
        with self.subTest("from ORRIM_LIBRARY_DIR holding only the run-time files"):
            runtime = self.directory / "runtime-lib"
            runtime.mkdir(exist_ok=True)
            for library in LIBRARIES:
                shutil.copyfile(Path(library_dir) / library, runtime / library)
            self.run_installed(target, ORRIM_LIBRARY_DIR=str(runtime), LD_LIBRARY_PATH=None)
        with self.subTest("no library anywhere: a clear error"):
            script = f"import sys; sys.path.insert(0, {str(target)!r}); import orrim"
            result = subprocess.run(
                [sys.executable, "-I", "-c", script],
                env=child_environment(ORRIM_LIBRARY_DIR=str(self.directory), LD_LIBRARY_PATH=None),
                capture_output=True, text=True, timeout=60,
            )
            self.assertNotEqual(result.returncode, 0)
            self.assertIn("ORRIM_LIBRARY_DIR", result.stderr)

    def test_installed_from_the_sdist(self) -> None:
        sdist = load_backend().build_sdist(str(self.directory / "sdist"))
        target = self.directory / "from-sdist"
        self.pip_install(str(self.directory / "sdist" / sdist), target)
        self.run_installed(target)


if __name__ == "__main__":
    unittest.main()
