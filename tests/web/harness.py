"""A ttsd and a ttsweb in front of it, each a child process on a free
loopback port, stopped (and waited for) when the harness closes."""
import os
import subprocess
import tempfile
import time


def first_line(proc, what, limit=20.0):
    """The first line of a child's standard output, within `limit` seconds."""
    deadline = time.monotonic() + limit
    line = proc.stdout.readline()
    if not line or time.monotonic() > deadline:
        raise RuntimeError(f"{what} did not start")
    return line.strip()


class Harness:
    def __init__(self, ttsd, ttsweb, web_args=(), server=None, ttsd_args=()):
        self.tmp = tempfile.TemporaryDirectory(prefix="ttsweb-test-")
        self.procs = []
        if server is None:
            with open(os.path.join(self.tmp.name, "ttsd.log"), "w") as log:
                self.ttsd = self._spawn([ttsd, "--listen", "127.0.0.1:0", "--root",
                                         os.path.join(self.tmp.name, "root"), *ttsd_args], log)
            line = first_line(self.ttsd, "ttsd")
            assert line.startswith("listening on 127.0.0.1:"), line
            self.ttsd_port = int(line.rsplit(":", 1)[1])
            server = f"127.0.0.1:{self.ttsd_port}"
        with open(os.path.join(self.tmp.name, "ttsweb.log"), "w") as log:
            self.web = self._spawn([ttsweb, "--server", server, "--listen", "127.0.0.1:0",
                                    *web_args], log)
        line = first_line(self.web, "ttsweb")
        assert line.startswith("web on http://127.0.0.1:") and line.endswith("/"), line
        self.port = int(line[len("web on http://127.0.0.1:"):-1])
        self.base = f"http://127.0.0.1:{self.port}"

    def _spawn(self, argv, log):
        p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=log, text=True)
        self.procs.append(p)
        return p

    def ttsd_log(self):
        with open(os.path.join(self.tmp.name, "ttsd.log")) as f:
            return f.read()

    def close(self):
        """Stops the children; raises when the gateway did not exit cleanly
        on SIGTERM (a sanitizer's report at exit among the causes)."""
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
            p.stdout.close()
        status = self.web.returncode
        with open(os.path.join(self.tmp.name, "ttsweb.log")) as f:
            log = f.read()
        self.tmp.cleanup()
        if status != 0:
            raise AssertionError(f"ttsweb exited with {status}:\n{log}")
