"""The README's example is a program that runs: the docs cannot drift."""

from __future__ import annotations

import os
import re
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SOURCE = Path(__file__).resolve().parent.parent


class ReadmeTest(unittest.TestCase):
    def test_the_example_runs_and_checks_its_results(self) -> None:
        readme = (SOURCE / "README.md").read_text(encoding="utf-8")
        blocks = re.findall(r"^```python\n(.*?)^```$", readme, re.M | re.S)
        self.assertEqual(len(blocks), 1, "one complete example")
        (example,) = blocks
        self.assertIn("assert ", example)
        environment = dict(os.environ, PYTHONPATH=str(SOURCE), PYTHONDONTWRITEBYTECODE="1")
        with tempfile.TemporaryDirectory() as directory:
            result = subprocess.run([sys.executable, "-c", example], env=environment, cwd=directory,
                                    capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertRegex(result.stdout, r"^delivered 3 messages in \d+ ticks")


if __name__ == "__main__":
    unittest.main()
