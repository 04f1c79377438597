"""The reference server as a child process, and a test case that fails when
a test leaves a descriptor open.

The paths come from the environment (set by the ctest registration):
TTSD_PATH the ttsd binary, TTSAPI_LIBRARY the shared library under test.
"""

from __future__ import annotations

import os
import select
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
from typing import List, Optional

TTSD_PATH = os.environ.get("TTSD_PATH", "")
TEXT = "Hello world. This is the Python package, speaking a few words over the C library."
LONG_TEXT = " ".join([TEXT] * 8)


def open_fds() -> List[int]:
    return sorted(int(n) for n in os.listdir("/proc/self/fd"))


class Ttsd:
    """ttsd on 127.0.0.1, a free port, a fresh root; stopped by stop() or
    when used as a context manager."""

    def __init__(self, *extra: str) -> None:
        if not TTSD_PATH:
            raise unittest.SkipTest("TTSD_PATH is not set")
        self.base = tempfile.mkdtemp(prefix="ttsd-py-")
        self.root = os.path.join(self.base, "root")
        self.log_path = os.path.join(self.base, "ttsd.log")
        args = [TTSD_PATH, "--listen", "127.0.0.1:0", "--root", self.root, "--timeout", "10"]
        args += list(extra)
        with open(self.log_path, "wb") as log:
            self.proc: Optional[subprocess.Popen] = subprocess.Popen(
                args, stdout=subprocess.PIPE, stderr=log, stdin=subprocess.DEVNULL)
        self.port = self._read_port(30.0)

    def _read_port(self, bound: float) -> int:
        assert self.proc is not None and self.proc.stdout is not None
        line = b""
        deadline = time.monotonic() + bound
        fd = self.proc.stdout.fileno()
        while not line.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([fd], [], [], 0.1)
            if ready:
                byte = os.read(fd, 1)
                if not byte:
                    break
                line += byte
        text = line.decode("ascii", "replace").strip()
        if not text.startswith("listening on ") or ":" not in text:
            self.stop()
            raise RuntimeError(f"ttsd did not start: {text!r}")
        return int(text.rsplit(":", 1)[1])

    def stop(self) -> None:
        proc, self.proc = self.proc, None
        if proc is not None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            if proc.stdout is not None:
                proc.stdout.close()
        shutil.rmtree(self.base, ignore_errors=True)

    def log(self) -> str:
        with open(self.log_path, "r", errors="replace") as f:
            return f.read()

    def __enter__(self) -> "Ttsd":
        return self

    def __exit__(self, *exc) -> None:
        self.stop()


class FdCheckedCase(unittest.TestCase):
    """Every test must leave the process's descriptors as it found them."""

    def setUp(self) -> None:
        self._fds_before = open_fds()

    def tearDown(self) -> None:
        after = open_fds()
        self.assertEqual(after, self._fds_before, "the test left descriptors open")


class ServerCase(FdCheckedCase):
    """One ttsd for the whole class."""

    server_args: tuple = ()

    @classmethod
    def setUpClass(cls) -> None:
        cls.srv = Ttsd(*cls.server_args)
        cls.port = cls.srv.port

    @classmethod
    def tearDownClass(cls) -> None:
        cls.srv.stop()
