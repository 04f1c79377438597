"""The gateway over plain HTTP, in front of a real ttsd: every endpoint, the
speech-API request, each error status, a slow reader, a client that leaves
mid-stream, and promtool on /metrics.

    http_test.py TTSD TTSWEB TTS2WAV [PROMTOOL]
"""
import base64
import http.client
import json
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

from harness import Harness

TTSD, TTSWEB, TTS2WAV = sys.argv[1:4]
PROMTOOL = sys.argv[4] if len(sys.argv) > 4 else ""

SENTENCE = "The gateway streams this sentence as it is synthesised."
# About a minute and a half of audio: far more than the socket buffers hold.
LONG_TEXT = " ".join(["This long text keeps the engine busy for a while, sentence after sentence."] * 20)
MARKED = ('<speak>First comes this. <mark name="alpha"/>Then that, '
          '<mark name="beta"/>and the end.</speak>')


def request(port, method, path, body=None, headers=None, timeout=30):
    """(status, headers as a dict of lower-case names, body bytes)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
            headers = {"Content-Type": "application/json", **(headers or {})}
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
    finally:
        conn.close()


def wait_for(predicate, limit, what):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def metric(port, name):
    _, _, body = request(port, "GET", "/metrics")
    m = re.search(rf"^{name} (\S+)$", body.decode(), re.M)
    return float(m.group(1)) if m else None


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"^VmRSS:\s+(\d+)", f.read(), re.M).group(1))


class Gateway(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.h = Harness(TTSD, TTSWEB)
        cls.port = cls.h.port

    @classmethod
    def tearDownClass(cls):
        cls.h.close()

    def direct_wav(self, text, *args):
        """What tts2wav streams for the same request straight from ttsd."""
        with tempfile.NamedTemporaryFile("w", suffix=".txt") as f:
            f.write(text)
            f.flush()
            return subprocess.run([TTS2WAV, *args, "127.0.0.1", str(self.h.ttsd_port), f.name, "-"],
                                  capture_output=True, check=True, timeout=60).stdout

    def test_page_and_its_files(self):
        for path, kind in (("/", "text/html"), ("/app.js", "text/javascript"),
                           ("/style.css", "text/css")):
            status, headers, body = request(self.port, "GET", path)
            self.assertEqual(status, 200, path)
            self.assertTrue(headers["content-type"].startswith(kind), headers)
            self.assertIn("default-src 'self'", headers["content-security-policy"])
            self.assertNotIn("access-control-allow-origin", headers)
            self.assertGreater(len(body), 100)
        # Nothing else is served, however the path is written.
        for path in ("/index.html", "/../CMakeLists.txt", "/%2e%2e/etc/passwd", "/app.js/"):
            self.assertEqual(request(self.port, "GET", path)[0], 404, path)

    def test_voices_and_names_they_accept(self):
        status, headers, body = request(self.port, "GET", "/api/voices")
        self.assertEqual((status, headers["content-type"]), (200, "application/json"))
        voices = json.loads(body)
        by_name = {v["name"]: v for v in voices}
        self.assertEqual(by_name["en-us"]["id"], 0)
        self.assertEqual(by_name["de+f2"], {"id": 209, "name": "de+f2", "language": "de",
                                            "language_name": "German", "variant": "f2"})
        # A speaker by number, by name and by speech-API voice: the same audio.
        want = self.direct_wav(SENTENCE, "--speaker", "9")
        for voice in ("9", "en-us+f2", "nova"):
            status, _, body = request(self.port, "GET", "/api/tts?" + urllib.parse.urlencode(
                {"voice": voice, "text": SENTENCE}))
            self.assertEqual((status, body), (200, want), voice)

    def test_health(self):
        status, _, body = request(self.port, "GET", "/healthz")
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)["status"], "ok")

    def test_streamed_wav_is_what_the_library_gets(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        conn.request("POST", "/api/tts", body=json.dumps({"text": SENTENCE}),
                     headers={"Content-Type": "application/json"})
        r = conn.getresponse()
        self.assertEqual(r.status, 200)
        self.assertEqual(r.getheader("Transfer-Encoding"), "chunked")
        self.assertEqual(r.getheader("Content-Type"), "audio/wav")
        body = r.read()
        conn.close()
        # The header announces a stream: both sizes unknown.
        self.assertEqual(struct.unpack_from("<I", body, 4)[0], 0xFFFFFFFF)
        self.assertEqual(struct.unpack_from("<I", body, 40)[0], 0xFFFFFFFF)
        self.assertEqual(body, self.direct_wav(SENTENCE))
        # The encrypted mode between gateway and server changes nothing the client gets.
        status, _, enciphered = request(self.port, "GET", "/api/tts?encrypt=1&" +
                                        urllib.parse.urlencode({"text": SENTENCE}))
        self.assertEqual((status, enciphered), (200, body))

    def test_formats(self):
        wav = self.direct_wav(SENTENCE)
        mulaw = self.direct_wav(SENTENCE, "--format", "2")[58:]  # after the companded header
        cases = [  # format, expected body
            ("pcm", wav[44:]),
            ("mulaw", mulaw),
            ("au", b".snd" + struct.pack(">IIIII", 24, 0xFFFFFFFF, 1, 8000, 1) + mulaw),
            ("wav-mulaw", self.direct_wav(SENTENCE, "--format", "2")),
            ("wav8k", self.direct_wav(SENTENCE, "--format", "4")),
        ]
        for fmt, want in cases:
            status, _, body = request(self.port, "GET", f"/api/tts?format={fmt}&text=" +
                                      SENTENCE.replace(" ", "%20"))
            self.assertEqual(status, 200, fmt)
            self.assertEqual(body, want, fmt)

    def test_marks_as_ndjson_and_webvtt(self):
        status, headers, body = request(self.port, "POST", "/api/tts",
                                        {"text": MARKED, "ssml": True, "marks": "ndjson"})
        self.assertEqual((status, headers["content-type"]), (200, "application/x-ndjson"))
        lines = [json.loads(line) for line in body.decode().splitlines()]
        self.assertEqual(lines[0], {"format": {"voice_format": 0, "encoding": "pcm_s16le",
                                               "rate": 16000}})
        audio = b"".join(base64.b64decode(x["audio"]) for x in lines if "audio" in x)
        marks = [x for x in lines if "mark" in x]
        self.assertEqual([m["mark"] for m in marks], ["alpha", "beta"])
        self.assertLess(0, marks[0]["ms"])
        self.assertLess(marks[0]["ms"], marks[1]["ms"])
        self.assertEqual(marks[1]["offset"], marks[1]["ms"] * 32)
        self.assertEqual(lines[-1], {"end": {"bytes": len(audio), "ms": len(audio) // 32}})
        # Each mark comes after the audio that reaches it.
        heard = 0
        for x in lines:
            if "audio" in x:
                heard += len(base64.b64decode(x["audio"]))
            elif "mark" in x:
                self.assertGreaterEqual(heard, x["offset"])

        status, headers, vtt = request(self.port, "POST", "/api/tts",
                                       {"text": MARKED, "ssml": True, "marks": "vtt"})
        self.assertEqual(status, 200)
        self.assertTrue(headers["content-type"].startswith("text/vtt"))
        def stamp(ms):
            return "%02d:%02d:%02d.%03d" % (ms // 3600000, ms // 60000 % 60, ms // 1000 % 60,
                                            ms % 1000)
        a, b = marks[0]["ms"], marks[1]["ms"]
        self.assertEqual(vtt.decode(), f"WEBVTT\n\n{stamp(a)} --> {stamp(b)}\nalpha\n\n"
                                       f"{stamp(b)} --> {stamp(len(audio) // 32)}\nbeta\n")

    def test_speech_api_request(self):
        status, headers, body = request(self.port, "POST", "/v1/audio/speech", {
            "model": "tts-1", "input": SENTENCE, "voice": "alloy", "response_format": "wav",
            "speed": 1.0})
        self.assertEqual((status, headers["content-type"]), (200, "audio/wav"))
        self.assertEqual(body, self.direct_wav(SENTENCE))
        status, headers, pcm = request(self.port, "POST", "/v1/audio/speech", {
            "model": "gpt-4o-mini-tts", "input": SENTENCE, "voice": "alloy",
            "response_format": "pcm", "instructions": "ignored", "extra": {"nested": [1, 2]}})
        self.assertEqual((status, pcm, headers["x-sample-rate"]), (200, body[44:], "16000"))
        # A faster speed makes shorter audio.
        _, _, fast = request(self.port, "POST", "/v1/audio/speech",
                             {"model": "tts-1", "input": SENTENCE, "voice": "alloy", "speed": 2})
        self.assertLess(len(fast), len(body) * 0.8)

    def test_refusals(self):
        cases = [  # method, path, body, status, words of the message
            ("GET", "/nowhere", None, 404, "no such resource"),
            ("DELETE", "/api/tts", None, 405, "not allowed"),
            ("POST", "/api/voices", None, 405, "not allowed"),
            ("GET", "/v1/audio/speech", None, 405, "not allowed"),
            ("POST", "/api/tts", "{\"text\": ", 400, "not a JSON object"),
            ("POST", "/api/tts", "[1]", 400, "not a JSON object"),
            ("POST", "/api/tts", '{"text": "a", "text": "b"}', 400, "repeated member"),
            ("POST", "/api/tts", {"ssml": True}, 400, "text is missing"),
            ("POST", "/api/tts", {"text": ""}, 400, "text is missing"),
            ("POST", "/api/tts", {"text": 5}, 400, "must be a string"),
            ("POST", "/api/tts", {"text": "a", "speed": 9}, 400, "speed"),
            ("POST", "/api/tts", {"text": "a", "speaker": 601}, 400, "speaker"),
            ("POST", "/api/tts", {"text": "a", "format": "mp3"}, 400, "format must be"),
            ("POST", "/api/tts", {"text": "a", "marks": "ndjson"}, 400, "marks need an SSML"),
            ("GET", "/api/tts?text=a&ssml=maybe", None, 400, "ssml must be"),
            ("POST", "/v1/audio/speech", {"model": "tts-1", "voice": "alloy"}, 400,
             "input is missing"),
            ("POST", "/v1/audio/speech", {"input": "a", "voice": "nobody"}, 400, "voice must be"),
            ("POST", "/v1/audio/speech", {"input": "a", "response_format": "mp3"}, 400,
             "response_format"),
        ]
        for method, path, body, want, words in cases:
            with self.subTest(path=path, body=body):
                status, headers, reply = request(self.port, method, path, body)
                self.assertEqual(status, want, reply)
                self.assertEqual(headers["content-type"], "application/json")
                err = json.loads(reply)["error"]
                self.assertEqual(err["status"], want)
                self.assertIn(words, err["message"])

    def test_protocol_refusal_carries_the_result_name(self):
        # SSML is not offered at 22,050 Hz: the library refuses the format.
        status, _, reply = request(self.port, "POST", "/api/tts",
                                   {"text": MARKED, "ssml": True, "format": "pcm22k"})
        self.assertEqual(status, 400)
        err = json.loads(reply)["error"]
        self.assertEqual((err["result"], err["name"]), (-7, "TTS_ERR_VOICE_FORMAT"))
        self.assertTrue(err["text"])

    def test_slow_reader_gets_every_byte_in_bounded_memory(self):
        want = self.direct_wav(LONG_TEXT)
        self.assertGreater(len(want), 1 << 20)
        before = rss_kib(self.h.web.pid)
        received = metric(self.port, "ttsweb_audio_bytes_total")
        s = socket.create_connection(("127.0.0.1", self.port), timeout=30)
        body = json.dumps({"text": LONG_TEXT}).encode()
        s.sendall(b"POST /api/tts HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                  b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
        data = s.recv(1024)
        # The reader stops while the server could synthesise it all several times over.
        time.sleep(2)
        # The gateway stopped taking records from the server: what it took is
        # what the sockets between it and the client hold, not the whole
        # synthesis.
        taken = metric(self.port, "ttsweb_audio_bytes_total") - received
        self.assertLess(taken, len(want) // 2)
        # Nor did it keep them itself (a sanitizer's quarantine would: its
        # builds measure that allocator, not ours).
        if not os.environ.get("TTSAPI_SANITIZED"):
            grown = rss_kib(self.h.web.pid) - before
            self.assertLess(grown * 1024, len(want) // 2, f"{grown} KiB held")
        while True:
            slow = len(data) < 256 * 1024  # a trickle first, then the rest at once
            piece = s.recv(1024 if slow else 1 << 16)
            if not piece:
                break
            data += piece
            if slow:
                time.sleep(0.001)
        s.close()
        # Undo the chunked transfer coding read by hand.
        head, _, rest = data.partition(b"\r\n\r\n")
        out = b""
        while True:
            size_line, _, rest = rest.partition(b"\r\n")
            size = int(size_line, 16)
            if size == 0:
                break
            out += rest[:size]
            rest = rest[size + 2:]
        self.assertEqual(out, want)

    def test_client_leaving_mid_stream_ends_the_exchange(self):
        hangups = metric(self.port, "ttsweb_client_hangups_total")
        s = socket.create_connection(("127.0.0.1", self.port), timeout=30)
        s.sendall(b"GET /api/tts?text=" + LONG_TEXT.replace(" ", "%20").encode() +
                  b" HTTP/1.1\r\nHost: localhost\r\n\r\n")
        self.assertIn(b"200 OK", s.recv(4096))
        s.close()
        wait_for(lambda: metric(self.port, "ttsweb_streams_open") == 0, 10, "the stream to end")
        self.assertEqual(metric(self.port, "ttsweb_client_hangups_total"), hangups + 1)
        # The server saw its client go: the exchange was closed, not read to the end.
        wait_for(lambda: 'reason="client went away"' in self.h.ttsd_log(), 10,
                 "the server to see the exchange end")

    def test_metrics_pass_promtool(self):
        request(self.port, "GET", "/healthz")
        status, headers, body = request(self.port, "GET", "/metrics")
        self.assertEqual(status, 200)
        self.assertTrue(headers["content-type"].startswith("text/plain; version=0.0.4"))
        self.assertIn(b'ttsweb_requests_total{route="/healthz",status="200"}', body)
        if not PROMTOOL:
            self.skipTest("promtool not found")
        r = subprocess.run([PROMTOOL, "check", "metrics"], input=body, capture_output=True,
                           timeout=30)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


class Limits(unittest.TestCase):
    """A gateway with small caps, in front of the same kind of server."""

    @classmethod
    def setUpClass(cls):
        cls.h = Harness(TTSD, TTSWEB, web_args=[
            "--max-streams", "1", "--max-body", "2048", "--max-text", "1000",
            "--cors", "https://app.example"])
        cls.port = cls.h.port

    @classmethod
    def tearDownClass(cls):
        cls.h.close()

    def test_caps(self):
        status, _, reply = request(self.port, "POST", "/api/tts", "x" * 4096,
                                   {"Content-Type": "application/json"})
        self.assertEqual(status, 413, reply)
        status, _, reply = request(self.port, "POST", "/api/tts", {"text": "y" * 1500})
        self.assertEqual(status, 413, reply)
        self.assertIn("longer than 1000", json.loads(reply)["error"]["message"])

    def test_chunked_body_past_the_cap(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=30)
        s.sendall(b"POST /api/tts HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n"
                  b"Connection: close\r\n\r\n" + b"400\r\n" + b"z" * 1024 + b"\r\n" +
                  b"400\r\n" + b"z" * 1024 + b"\r\n" + b"400\r\n" + b"z" * 1024 + b"\r\n0\r\n\r\n")
        reply = b""
        while True:
            piece = s.recv(4096)
            if not piece:
                break
            reply += piece
        s.close()
        self.assertTrue(reply.startswith(b"HTTP/1.1 413"), reply[:100])

    def test_one_stream_at_a_time(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=30)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall(b"GET /api/tts?text=" + ("Hold this stream open. " * 40).replace(" ", "%20")
                  .encode() + b" HTTP/1.1\r\nHost: localhost\r\n\r\n")
        self.assertIn(b"200 OK", s.recv(1024))
        status, headers, reply = request(self.port, "GET", "/api/tts?text=busy")
        self.assertEqual(status, 429, reply)
        self.assertEqual(headers["access-control-allow-origin"], "https://app.example")
        s.close()
        wait_for(lambda: metric(self.port, "ttsweb_streams_open") == 0, 10, "the slot")
        self.assertEqual(request(self.port, "GET", "/api/tts?text=free")[0], 200)

    def test_cors_preflight(self):
        status, headers, _ = request(self.port, "OPTIONS", "/v1/audio/speech", None, {
            "Origin": "https://app.example", "Access-Control-Request-Method": "POST"})
        self.assertEqual(status, 204)
        self.assertEqual(headers["access-control-allow-origin"], "https://app.example")
        self.assertIn("POST", headers["access-control-allow-methods"])


class Upstream(unittest.TestCase):
    """Servers that cannot be reached, or that never answer."""

    def test_server_refusing_connections_is_502(self):
        # A port that was free a moment ago: nothing listens there.
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
        probe.close()
        h = Harness(TTSD, TTSWEB, server=f"127.0.0.1:{port}")
        try:
            status, _, reply = request(h.port, "GET", "/api/tts?text=hello")
            self.assertEqual(status, 502, reply)
            self.assertEqual(json.loads(reply)["error"]["name"], "TTS_ERR_CONNECT")
            status, _, reply = request(h.port, "GET", "/healthz")
            self.assertEqual(status, 503, reply)
        finally:
            h.close()

    def test_server_that_never_answers_is_504(self):
        # Accepted by the kernel (backlog), never read or answered.
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        h = Harness(TTSD, TTSWEB, server=f"127.0.0.1:{silent.getsockname()[1]}",
                    web_args=["--timeout", "1"])
        try:
            started = time.monotonic()
            status, _, reply = request(h.port, "GET", "/api/tts?text=hello")
            self.assertEqual(status, 504, reply)
            self.assertLess(time.monotonic() - started, 10)
        finally:
            h.close()
            silent.close()


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
