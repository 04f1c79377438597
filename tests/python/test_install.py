"""pip install ./python offline into a fresh virtual environment, with the
library bundled next to the package; the documented examples run there."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from ttsd_support import FdCheckedCase, Ttsd

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PIP_CHECK = ("import setuptools, wheel, venv, pip; "
             "v = tuple(int(x) for x in pip.__version__.split('.')[:2]); "
             "raise SystemExit(0 if v >= (22, 3) else 1)")


def installer_python():
    """An interpreter that can install offline: pip 22.3 or later (for
    --python), setuptools and wheel (for --no-build-isolation)."""
    seen = set()
    for candidate in (sys.executable, shutil.which("python3"), "/usr/bin/python3"):
        if not candidate or not os.path.exists(candidate):
            continue
        real = os.path.realpath(candidate)
        if real in seen:
            continue
        seen.add(real)
        if subprocess.run([candidate, "-c", PIP_CHECK], capture_output=True,
                          timeout=60).returncode == 0:
            return candidate
    return None


def python_examples(path: str):
    """The fenced Python blocks of a Markdown file that use the package."""
    with open(path, encoding="utf-8") as f:
        blocks = re.findall(r"```python\n(.*?)```", f.read(), re.S)
    return [b for b in blocks if "import ttsapi" in b]


class PipInstall(FdCheckedCase):
    def test_offline_install_with_a_bundled_library_and_the_documented_examples(self):
        py = installer_python()
        if py is None:
            raise unittest.SkipTest("no python3 with pip >= 22.3, setuptools and wheel "
                                    "(Debian: python3-pip python3-setuptools python3-wheel)")
        library = os.environ["TTSAPI_LIBRARY"]
        with tempfile.TemporaryDirectory() as tmp, Ttsd() as srv:
            src = os.path.join(tmp, "src")
            shutil.copytree(os.path.join(SOURCE, "python"), src,
                            ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info"))
            shutil.copy(library, os.path.join(src, "ttsapi", "libttsapi.so.1"))
            venv = os.path.join(tmp, "venv")
            subprocess.run([py, "-m", "venv", "--without-pip", "--system-site-packages", venv],
                           check=True, timeout=120)
            vpy = os.path.join(venv, "bin", "python")
            r = subprocess.run([py, "-m", "pip", "--python", vpy, "install", "--quiet",
                                "--no-index", "--no-build-isolation", "--no-cache-dir",
                                "--disable-pip-version-check", src],
                               capture_output=True, text=True, timeout=300)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

            # The installed package, the library found next to it: no
            # TTSAPI_LIBRARY, no source tree on the path.
            env = {k: v for k, v in os.environ.items()
                   if k not in ("TTSAPI_LIBRARY", "PYTHONPATH")}
            work = os.path.join(tmp, "work")
            os.mkdir(work)
            check = (f"import ttsapi, ttsapi._native as n\n"
                     f"assert ttsapi.__file__.startswith({venv!r}), ttsapi.__file__\n"
                     f"assert n.native().path.startswith({venv!r}), n.native().path\n"
                     f"print(ttsapi.status('127.0.0.1', {srv.port}))\n")
            r = subprocess.run([vpy, "-c", check], cwd=work, env=env, capture_output=True,
                               text=True, timeout=60)
            self.assertEqual((r.returncode, r.stdout), (0, "1\n"), r.stderr)

            # The examples of the documentation, as written but for the port.
            examples = []
            for doc in ("README.md", os.path.join("doc", "python.md")):
                for block in python_examples(os.path.join(SOURCE, doc)):
                    examples.append((doc, block))
            self.assertTrue(any(doc == "README.md" for doc, _ in examples),
                            "README.md has no Python example")
            for doc, block in examples:
                with self.subTest(doc=doc, example=block.splitlines()[0]):
                    code = block.replace("7000", str(srv.port))
                    r = subprocess.run([vpy, "-c", code], cwd=work, env=env,
                                       capture_output=True, text=True, timeout=120)
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
