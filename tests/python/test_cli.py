"""python3 -m ttsapi against the reference server."""

from __future__ import annotations

import os
import resource
import stat
import subprocess
import sys
import tempfile
import wave

from ttsd_support import TEXT, ServerCase

SSML = '<speak>One <mark name="a"/>two. <mark name="b"/>Three.<mark name="c"/></speak>'


class CommandLine(ServerCase):
    def setUp(self):
        super().setUp()
        self.dir = tempfile.TemporaryDirectory()
        self.out = os.path.join(self.dir.name, "out.wav")

    def tearDown(self):
        self.dir.cleanup()
        super().tearDown()

    def run_cli(self, *args: str, stdin: str = "",
                file_limit: int = 0) -> subprocess.CompletedProcess:
        """`file_limit` bounds the size of a file the child writes: a write
        beyond it fails with EFBIG (Python ignores SIGXFSZ), as on a full disk."""
        def limit() -> None:
            resource.setrlimit(resource.RLIMIT_FSIZE, (file_limit, file_limit))
        return subprocess.run([sys.executable, "-m", "ttsapi", *args], input=stdin,
                              capture_output=True, text=True, timeout=120,
                              preexec_fn=limit if file_limit else None)

    def test_writes_a_wav_in_the_format_asked(self):
        r = self.run_cli("127.0.0.1", str(self.port), TEXT, "-o", self.out, "--format", "4",
                         "--mode", "0", "--encrypt")
        self.assertEqual(r.returncode, 0, r.stderr)
        with wave.open(self.out, "rb") as w:
            self.assertEqual(w.getframerate(), 8000)
            frames = w.getnframes()
        self.assertGreater(frames, 1000)
        self.assertIn(f"{frames * 2} bytes", r.stderr)
        self.assertEqual(r.stdout, "")

    def test_text_from_standard_input_and_marks_in_order(self):
        r = self.run_cli("127.0.0.1", str(self.port), "-", "-o", self.out, "--ssml", "--marks",
                         stdin=SSML)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual([line.split("\t")[0] for line in lines], ["a", "b", "c"])
        self.assertTrue(all(len(line.split("\t")) == 4 for line in lines))

    def test_failures_and_exit_statuses(self):
        port = str(self.port)
        cases = [
            # (arguments, exit status, text on stderr)
            (["--speaker", "601"], 1,
             "ttsapi: The speaker id is outside 0 to 600. (TTS_ERR_SPEAKER, -10)\n"),
            (["--mode", "3", "--format", "5"], 1,
             "ttsapi: The voice format is not allowed for this request. "
             "(TTS_ERR_VOICE_FORMAT, -7)\n"),
            (["--format", "1"], 2, "invalid choice"),
            (["--marks"], 2, "--marks needs --ssml"),
        ]
        for extra, status, message in cases:
            with self.subTest(extra=extra):
                r = self.run_cli("127.0.0.1", port, TEXT, "-o", self.out, *extra)
                self.assertEqual(r.returncode, status)
                self.assertIn(message, r.stderr)
                self.assertFalse(os.path.exists(self.out))
        r = self.run_cli("127.0.0.1", port, TEXT, "-o", os.path.join(self.dir.name, "no", "x.wav"))
        self.assertEqual(r.returncode, 2)
        self.assertIn("No such file or directory", r.stderr)
        r = self.run_cli("127.0.0.1", port, TEXT)  # no -o
        self.assertEqual(r.returncode, 2)

    def test_a_failed_write_fails_and_leaves_no_partial_file(self):
        port = str(self.port)
        # A file that does not fit: the one named keeps its old content and
        # nothing else is left in the directory.
        with open(self.out, "wb") as f:
            f.write(b"old")
        r = self.run_cli("127.0.0.1", port, TEXT, "-o", self.out, file_limit=20000)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("File too large", r.stderr)
        with open(self.out, "rb") as f:
            self.assertEqual(f.read(), b"old")
        self.assertEqual(os.listdir(self.dir.name), ["out.wav"])
        # A full device fails the write and is left in place.
        if not os.path.exists("/dev/full"):
            self.skipTest("no /dev/full")
        r = self.run_cli("127.0.0.1", port, TEXT, "-o", "/dev/full")
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("No space left on device", r.stderr)
        self.assertNotIn("bytes,", r.stderr)
        self.assertTrue(stat.S_ISCHR(os.stat("/dev/full").st_mode))
