"""The Python package against the reference server on loopback."""

from __future__ import annotations

import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import wave

import ttsapi
from ttsapi import _native
from ttsd_support import LONG_TEXT, TEXT, FdCheckedCase, ServerCase, Ttsd, open_fds

SSML = ('<speak>One <mark name="a"/>two. <mark name="b"/>Three four five, six seven.'
        '<mark name="c"/></speak>')


def closed_port() -> int:
    """A loopback port with nothing listening (bound, then released)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class FreeRecorder:
    """Wraps the package's free() and records every address it releases."""

    def __init__(self) -> None:
        self.lib = _native.native()
        self.freed: list = []

    def __enter__(self) -> "FreeRecorder":
        self.real = self.lib.free

        def free(ptr):
            self.freed.append(ptr.value if hasattr(ptr, "value") else ptr)
            self.real(ptr)

        self.lib.free = free
        return self

    def __exit__(self, *exc) -> None:
        self.lib.free = self.real


class RequestFamilies(ServerCase):
    server_args = ("--max-text", "4000")

    def test_status(self):
        self.assertEqual(ttsapi.status("127.0.0.1", self.port), 1)

    def test_buffer_exchange_in_every_delivery_mode_plain_and_encrypted(self):
        for delivery in range(4):
            for encrypted in (False, True):
                with self.subTest(delivery=delivery, encrypted=encrypted):
                    ex = ttsapi.synthesize("127.0.0.1", self.port, TEXT, delivery=delivery,
                                           encrypted=encrypted)
                    chunks = list(ex)
                    self.assertGreater(len(chunks), 2)
                    self.assertEqual([c.last for c in chunks],
                                     [False] * (len(chunks) - 1) + [True])
                    self.assertTrue(all(c.marks == [] for c in chunks))
                    self.assertGreater(sum(len(c.voice) for c in chunks), 3 * 4096)
                    self.assertFalse(ex.open)
                    self.assertEqual(list(ex), [])  # single pass, stays exhausted
                    self.assertGreaterEqual(ex.total_time, ex.time_to_first_chunk)

    def test_text_as_bytes_and_as_str(self):
        for text in (TEXT, TEXT.encode()):
            voice = b"".join(c.voice for c in ttsapi.synthesize("127.0.0.1", self.port, text))
            self.assertGreater(len(voice), 0)

    def test_file_request_writes_the_voice_on_the_server(self):
        ttsapi.synthesize_file("127.0.0.1", self.port, TEXT, "out", "hello.wav", voice_format=1)
        with wave.open(os.path.join(self.srv.root, "out", "hello.wav"), "rb") as w:
            self.assertEqual(w.getframerate(), 16000)
            self.assertGreater(w.getnframes(), 1000)

    def test_ssml_marks_arrive_in_order_with_the_records_that_reach_them(self):
        for encrypted in (False, True):
            with self.subTest(encrypted=encrypted):
                marks, received = [], 0
                for chunk in ttsapi.synthesize("127.0.0.1", self.port, SSML, ssml=True,
                                               encrypted=encrypted):
                    received += len(chunk.voice)
                    for m in chunk.marks:
                        self.assertLessEqual(m.value2, received)
                    marks += chunk.marks
                self.assertEqual([m.name for m in marks], ["a", "b", "c"])
                self.assertEqual([m.value1 for m in marks], sorted(m.value1 for m in marks))
                self.assertEqual([m.value2 for m in marks], sorted(m.value2 for m in marks))
                self.assertIsInstance(marks[0], ttsapi.Mark)

    def test_failures_raise_TTSError_with_the_library_code_name_and_text(self):
        port, dead = self.port, closed_port()
        big = 2**32
        cases = [
            # (what, call, code)
            ("speaker 601", lambda: ttsapi.synthesize("127.0.0.1", port, TEXT, speaker=601), -10),
            ("format 1 in mode 0",
             lambda: ttsapi.synthesize("127.0.0.1", port, TEXT, voice_format=1, delivery=0), -7),
            ("SSML format 5", lambda: ttsapi.synthesize("127.0.0.1", port, SSML, ssml=True,
                                                        voice_format=5), -7),
            ("empty text", lambda: ttsapi.synthesize("127.0.0.1", port, ""), -6),
            ("NUL in the text", lambda: ttsapi.synthesize("127.0.0.1", port, "ab\0cd"), -6),
            ("text format 4, speaker 0",
             lambda: ttsapi.synthesize("127.0.0.1", port, TEXT, text_format=4), -8),
            ("port 0", lambda: ttsapi.synthesize("127.0.0.1", 0, TEXT), -1),
            ("closed port, buffer", lambda: ttsapi.synthesize("127.0.0.1", dead, TEXT), -3),
            ("closed port, status", lambda: ttsapi.status("127.0.0.1", dead), -3),
            ("closed port, file",
             lambda: ttsapi.synthesize_file("127.0.0.1", dead, TEXT, "", "a.wav"), -3),
            ("file name with a slash",
             lambda: ttsapi.synthesize_file("127.0.0.1", port, TEXT, "out", "a/b.wav"), -8),
            # Integers beyond a C int saturate, so the library's rules judge
            # them: no silent wrap-around into a valid port or speaker.
            ("port beyond int", lambda: ttsapi.synthesize("127.0.0.1", big + port, TEXT), -1),
            ("speaker beyond int",
             lambda: ttsapi.synthesize("127.0.0.1", port, TEXT, speaker=big), -10),
            # A C string ends at its first NUL: a name holding one is refused.
            ("NUL in the server", lambda: ttsapi.status("127.0.0.1\0junk", port), -1),
            ("NUL in the file name",
             lambda: ttsapi.synthesize_file("127.0.0.1", port, TEXT, "out", "a\0b"), -8),
            # A code of the server's own: a text above --max-text.
            ("server's -11", lambda: ttsapi.synthesize("127.0.0.1", port, "x" * 5000), -11),
            ("server's -11, encrypted",
             lambda: ttsapi.synthesize("127.0.0.1", port, "x" * 5000, encrypted=True), -11),
        ]
        for what, call, code in cases:
            with self.subTest(what):
                with self.assertRaises(ttsapi.TTSError) as cm:
                    call()
                e = cm.exception
                self.assertEqual(e.code, code)
                self.assertEqual(e.name, ttsapi.result_name(code))
                self.assertEqual(e.message, ttsapi.result_text(code))
                self.assertEqual(str(e), e.message)
        self.assertEqual(ttsapi.result_name(-10), "TTS_ERR_SPEAKER")
        self.assertEqual(ttsapi.result_text(-10), "The speaker id is outside 0 to 600.")
        self.assertEqual(ttsapi.result_name(-11), "server result -11")

    def test_wav_files_for_the_raw_formats(self):
        pcm = {0: 16000, 4: 8000, 5: 22050}
        companded = {2: 7, 3: 6}
        with tempfile.TemporaryDirectory() as d:
            for fmt in (0, 2, 3, 4, 5):
                for delivery in (0, 1):
                    with self.subTest(format=fmt, delivery=delivery):
                        path = os.path.join(d, f"{fmt}-{delivery}.wav")
                        n = ttsapi.synthesize_to_wav("127.0.0.1", self.port, TEXT, path,
                                                     voice_format=fmt, delivery=delivery)
                        self.assertGreater(n, 1000)
                        if fmt in pcm:
                            with wave.open(path, "rb") as w:
                                self.assertEqual(w.getframerate(), pcm[fmt])
                                self.assertEqual(w.getsampwidth(), 2)
                                self.assertEqual(w.getnchannels(), 1)
                                self.assertEqual(w.getnframes() * 2, n)
                        else:
                            with open(path, "rb") as f:
                                b = f.read()
                            tag, channels, rate, rate_bytes, align, bits = struct.unpack_from(
                                "<HHIIHH", b, 20)
                            self.assertEqual((tag, channels, rate, bits),
                                             (companded[fmt], 1, 8000, 8))
                            self.assertEqual(b[0:4] + b[8:16], b"RIFFWAVEfmt ")
                            self.assertEqual(struct.unpack_from("<I", b, 4)[0], len(b) - 8)
                            self.assertEqual(b[38:42], b"fact")
                            self.assertEqual(b[50:54], b"data")
                            self.assertEqual(struct.unpack_from("<I", b, 54)[0], n)
                            self.assertEqual(len(b), 58 + n + (n & 1))

            ssml_path = os.path.join(d, "ssml.wav")
            marks: list = []
            ttsapi.synthesize_to_wav("127.0.0.1", self.port, SSML, ssml_path, ssml=True,
                                     voice_format=4, marks=marks)
            self.assertEqual([m.name for m in marks], ["a", "b", "c"])

            # No WAV form, or a refused request: no file is left behind.
            missing = os.path.join(d, "none.wav")
            with self.assertRaises(ValueError):
                ttsapi.synthesize_to_wav("127.0.0.1", self.port, TEXT, missing, voice_format=1)
            with self.assertRaises(ttsapi.TTSError):
                ttsapi.synthesize_to_wav("127.0.0.1", self.port, TEXT, missing, speaker=601)
            self.assertFalse(os.path.exists(missing))

    def test_a_wav_that_cannot_be_written_ends_the_exchange(self):
        with tempfile.TemporaryDirectory() as d:
            with self.assertRaises(OSError):
                ttsapi.synthesize_to_wav("127.0.0.1", self.port, TEXT,
                                         os.path.join(d, "no", "such", "dir.wav"), delivery=0)


class EarlyClose(ServerCase):
    """Every way of leaving an exchange early ends it: no descriptor stays
    open, and the voice buffers and the key slot are released exactly once."""

    modes = [dict(delivery=0), dict(delivery=1), dict(delivery=2), dict(delivery=3),
             dict(ssml=True)]

    def start(self, encrypted, mode):
        text = SSML.replace("</speak>", LONG_TEXT + "</speak>") if mode.get("ssml") else LONG_TEXT
        return ttsapi.synthesize("127.0.0.1", self.port, text, encrypted=encrypted, **mode)

    def test_every_way_out_in_every_mode(self):
        class Boom(Exception):
            pass

        def by_close(ex):
            next(ex)
            ex.close()
            ex.close()  # a second close does nothing
            self.assertFalse(ex.open)
            self.assertEqual(list(ex), [])

        def by_with(ex):
            with ex:
                next(ex)

        def by_break(ex):
            for _ in ex:
                break

        def by_exception(ex):
            def body(it):
                for _ in it:
                    raise Boom

            with self.assertRaises(Boom):
                body(ex)

        def by_collection(ex):
            next(ex)  # the caller drops its only reference below

        ways = [by_close, by_with, by_break, by_exception, by_collection]
        for mode in self.modes:
            for encrypted in (False, True):
                for way in ways:
                    with self.subTest(mode=mode, encrypted=encrypted, way=way.__name__):
                        before = open_fds()
                        with FreeRecorder() as rec:
                            ex = self.start(encrypted, mode)
                            self.assertTrue(ex.open)
                            key = ex._handle.key.value if encrypted else None
                            if encrypted:
                                self.assertTrue(key)
                            way(ex)
                            del ex
                        self.assertEqual(open_fds(), before)
                        self.assertEqual(len(rec.freed), len(set(rec.freed)), "freed twice")
                        if key is not None and mode.get("delivery") != 0:
                            # The package releases the slot; in delivery mode 0
                            # the stop call releases it inside the library.
                            self.assertIn(key, rec.freed)
                        if key is not None and mode.get("delivery") == 0:
                            self.assertNotIn(key, rec.freed)

    def test_server_keeps_serving_after_early_closes(self):
        for mode in self.modes:
            ex = self.start(False, mode)
            ex.close()
        self.assertEqual(ttsapi.status("127.0.0.1", self.port), 1)
        chunks = list(ttsapi.synthesize("127.0.0.1", self.port, TEXT, delivery=0))
        self.assertTrue(chunks[-1].last)

    def test_a_failure_midway_leaves_nothing_open(self):
        # The server goes away in the middle of an exchange in delivery mode 0.
        before = open_fds()
        with Ttsd() as srv:
            ex = ttsapi.synthesize("127.0.0.1", srv.port, LONG_TEXT, delivery=0,
                                   encrypted=True)
            next(ex)
            srv.stop()
            with self.assertRaises(ttsapi.TTSError) as cm:
                for _ in ex:
                    pass
            self.assertIn(cm.exception.code, (-4,))
            self.assertFalse(ex.open)
            self.assertIsNone(ex._handle.key.value)
            del ex
        self.assertEqual(open_fds(), before)


class OnePeer:
    """A loopback peer that takes one plain request, answers with one record
    that is not the last (4 voice bytes), and records whatever the client
    sends after it until the client closes."""

    def __init__(self, text: bytes) -> None:
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(20)
        self.port = self.listener.getsockname()[1]
        self.request_size = 1 + 366 + len(text)
        self.after = None
        self.thread = threading.Thread(target=self.serve)
        self.thread.start()

    def serve(self) -> None:
        conn, _ = self.listener.accept()
        with conn:
            conn.settimeout(20)
            got = b""
            while len(got) < self.request_size:
                part = conn.recv(4096)
                if not part:
                    return
                got += part
            record = bytearray(46)
            record[0] = 0  # result code
            record[1:2] = b"4"  # data_len, decimal
            record[33] = 0  # not the last record
            conn.sendall(bytes(record) + b"abcd")
            after = b""
            while True:
                part = conn.recv(4096)
                if not part:
                    break
                after += part
            self.after = after

    def join(self) -> bytes:
        self.thread.join(30)
        self.listener.close()
        return self.after


class StopMessage(FdCheckedCase):
    def test_delivery_mode_0_sends_the_stop_and_the_others_just_close(self):
        def by_close(ex):
            ex.close()

        def by_break(ex):
            for _ in ex:
                break

        def by_collection(ex):
            pass

        for delivery in range(4):
            for way in (by_close, by_break, by_collection):
                with self.subTest(delivery=delivery, way=way.__name__):
                    peer = OnePeer(TEXT.encode())
                    ex = ttsapi.synthesize("127.0.0.1", peer.port, TEXT, delivery=delivery)
                    self.assertTrue(ex.open)
                    way(ex)
                    del ex
                    self.assertEqual(peer.join(), b"\x01" if delivery == 0 else b"")


class ForkedChild(ServerCase):
    def test_a_forked_child_that_closes_an_exchange_leaves_the_parents_alone(self):
        ex = ttsapi.synthesize("127.0.0.1", self.port, LONG_TEXT, delivery=0, encrypted=True)
        first = next(ex)
        pid = os.fork()
        if pid == 0:  # the child ends its copy, as a finalizer at exit would
            try:
                ex.close()
            finally:
                os._exit(0)
        _, status = os.waitpid(pid, 0)
        self.assertEqual(status, 0)
        rest = list(ex)  # the parent's exchange goes on to its last record
        self.assertTrue(rest[-1].last)
        self.assertGreater(len(first.voice) + sum(len(c.voice) for c in rest), 8 * 4096)


class EncryptedEqualsPlain(FdCheckedCase):
    def first_voice(self, **kw) -> bytes:
        # The first synthesis of a fresh server: the engine carries a little
        # state from one synthesis to the next.
        with Ttsd() as srv:
            return b"".join(c.voice for c in ttsapi.synthesize("127.0.0.1", srv.port, TEXT, **kw))

    def test_encrypted_equals_plain(self):
        plain = self.first_voice(delivery=1)
        self.assertGreater(len(plain), 3 * 4096)
        self.assertEqual(self.first_voice(delivery=1, encrypted=True), plain)
        self.assertEqual(self.first_voice(delivery=0, encrypted=True), plain)


class Threads(ServerCase):
    def test_exchanges_overlap_in_two_threads(self):
        # Exchange A waits inside the C call for a first record that a silent
        # listener never sends, while exchange B runs from start to end in
        # this thread. Had A's call kept the interpreter lock, B could only
        # start once A gave up (after the receive timeout).
        saved = ttsapi.get_timeouts()
        ttsapi.set_timeouts(send_receive=20)
        listener = socket.socket()
        try:
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            listener.settimeout(20)
            result = {}

            def exchange_a():
                try:
                    ttsapi.synthesize("127.0.0.1", listener.getsockname()[1], TEXT)
                except ttsapi.TTSError as e:
                    result["code"] = e.code
                result["end"] = time.monotonic()

            a = threading.Thread(target=exchange_a)
            a.start()
            conn, _ = listener.accept()
            with conn:
                conn.settimeout(20)
                request = b""
                while len(request) < 1 + 366 + len(TEXT):  # mode byte, header, text
                    part = conn.recv(4096)
                    if not part:
                        break
                    request += part
                self.assertEqual(len(request), 1 + 366 + len(TEXT))
                b_chunks = list(ttsapi.synthesize("127.0.0.1", self.port, TEXT, delivery=0))
                b_end = time.monotonic()
                self.assertTrue(a.is_alive())
            a.join(30)
            self.assertFalse(a.is_alive())
            self.assertTrue(b_chunks[-1].last)
            self.assertEqual(result.get("code"), -4)  # A's connection closed unanswered
            self.assertLess(b_end, result["end"])
        finally:
            listener.close()
            ttsapi.set_timeouts(*saved)

    def test_many_exchanges_side_by_side(self):
        voices, errors = [], []

        def run(i):
            try:
                voice = b"".join(c.voice for c in ttsapi.synthesize(
                    "127.0.0.1", self.port, TEXT, delivery=i % 4, encrypted=bool(i % 2)))
                voices.append(len(voice))
            except Exception as e:  # reported below
                errors.append(e)

        threads = [threading.Thread(target=run, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertEqual(errors, [])
        self.assertEqual(len(voices), 8)
        self.assertTrue(all(v > 3 * 4096 for v in voices))


class LibraryLoading(FdCheckedCase):
    def run_python(self, code: str, env: dict) -> subprocess.CompletedProcess:
        return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                              text=True, timeout=60)

    def load_error(self, library: str) -> str:
        """What the package says when TTSAPI_LIBRARY names `library`."""
        env = dict(os.environ, TTSAPI_LIBRARY=library)
        r = self.run_python("import ttsapi\n"
                            "try:\n"
                            "    ttsapi.status('127.0.0.1', 1)\n"
                            "except ttsapi.LibraryNotFoundError as e:\n"
                            "    print(e)\n", env)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def test_a_library_that_cannot_be_loaded_names_all_three_places(self):
        out = self.load_error("/nonexistent/libttsapi.so")
        self.assertIn("bundled library", out)
        self.assertIn("TTSAPI_LIBRARY=/nonexistent/libttsapi.so", out)
        self.assertIn("system loader", out)

    def test_a_library_without_the_calls_is_refused(self):
        out = self.load_error("libm.so.6")
        self.assertIn("TTSAPI_LIBRARY=libm.so.6", out)
        self.assertIn("_TTSRequestBufferEx", out)

if __name__ == "__main__":
    unittest.main()
