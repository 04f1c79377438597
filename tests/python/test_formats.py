"""The voice formats have one list, TTSAPI_VOICE_FORMATS in ttsapi.h: the
copies that cannot read it (the Python package's WAV table, the protocol
document, the manual pages) must say the same. Needs no library and no
server: it reads the sources."""

from __future__ import annotations

import os
import re
import unittest
from typing import Dict, List, NamedTuple

from ttsapi import WAV_FORMATS

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


class Row(NamedTuple):
    value: int
    container: str  # NONE, WAV, AU
    encoding: str  # PCM16, MULAW, ALAW, PCM8
    rate: int
    bits: int
    text: str


def read(*path: str) -> str:
    with open(os.path.join(SOURCE, *path), encoding="utf-8") as f:
        return f.read()


def header_rows() -> List[Row]:
    """The rows of TTSAPI_VOICE_FORMATS, as the header writes them."""
    header = read("include", "ttsapi.h")
    body = re.search(r"#define TTSAPI_VOICE_FORMATS\(X\)((?:.*\\\n)*.*\n)", header)
    assert body, "ttsapi.h has no TTSAPI_VOICE_FORMATS(X)"
    row = re.compile(r'X\((\d+), TTSAPI_CONTAINER_(\w+), TTSAPI_ENCODING_(\w+), (\d+), (\d+), '
                     r'"([^"]*)"\)')
    rows = [Row(int(v), c, e, int(r), int(b), t) for v, c, e, r, b, t in row.findall(body.group(1))]
    assert len(rows) == body.group(1).count("X("), "a row the pattern does not read"
    return rows


def markdown_table(text: str, heading: str) -> List[List[str]]:
    """The cells of the first table after `heading`, header rows left out."""
    section = text.split(heading + "\n", 1)[1]
    table = re.search(r"(?m)(^\|.*\n)+", section).group(0)
    return [[c.strip() for c in l.strip("|").split("|")] for l in table.splitlines()[2:]]


def rate_words(rate: int) -> List[str]:
    """How the documents write a rate: "8 kHz", "22,050 Hz", "8,000 Hz"."""
    words = [f"{rate:,} Hz"]
    if rate % 1000 == 0:
        words.append(f"{rate // 1000} kHz")
    return words


class VoiceFormats(unittest.TestCase):
    def setUp(self) -> None:
        self.rows = header_rows()
        self.by_value: Dict[int, Row] = {r.value: r for r in self.rows}

    def test_the_list_is_ordered_and_consistent(self):
        values = [r.value for r in self.rows]
        self.assertEqual(values, sorted(set(values)))
        for r in self.rows:
            with self.subTest(value=r.value):
                self.assertEqual(r.bits, 16 if r.encoding == "PCM16" else 8)
                self.assertIn(r.container, ("NONE", "WAV", "AU"))

    def test_the_protocol_document_shows_the_list(self):
        cells = markdown_table(read("doc", "protocol.md"), "## Voice formats")
        got = [Row(int(c[0]), c[2], c[3], int(c[5]), int(c[4]), c[1]) for c in cells]
        self.assertEqual(got, self.rows)

    def test_the_server_manual_shows_the_list(self):
        page = read("doc", "man", "ttsd.1")
        table = page.split(".SH VOICE FORMATS\n.TS\nl l.\n", 1)[1].split(".TE", 1)[0]
        got = [tuple(line.split("\t")) for line in table.splitlines()]
        self.assertEqual(got, [(str(r.value), r.text) for r in self.rows])

    def test_the_python_wav_table_is_the_raw_formats(self):
        # The raw rows but 8-bit unsigned PCM, as the C programs' WAV writer has them.
        tags = {"PCM16": 1, "MULAW": 7, "ALAW": 6}
        want = {r.value: (tags[r.encoding], r.rate, r.bits) for r in self.rows
                if r.container == "NONE" and r.encoding != "PCM8"}
        self.assertEqual({v: tuple(f) for v, f in WAV_FORMATS.items()}, want)

    def test_the_documents_of_the_raw_formats_give_their_rates(self):
        python_doc = read("doc", "python.md")
        wav_rows = {int(c[0]): c[1] for c in markdown_table(python_doc, "Only the raw voice "
                                                            "formats have a WAV form here:")}
        option = re.search(r"\| `--format N` \| (.*) \|", python_doc).group(1)
        option_rows = {int(v): w for v, w in re.findall(r"(?:^|, )(\d+) (.*?)(?=, \d+ |$)", option)}
        manual = read("doc", "man", "tts2wav.1").split("\\-\\-format", 1)[1].split(".RE", 1)[0]
        manual_rows = {int(v): w for v, w in re.findall(r"\.B (\d+)\n([^\n]*)", manual)}
        cases = [("python.md WAV table", wav_rows), ("python.md --format", option_rows),
                 ("tts2wav.1 --format", manual_rows)]
        for name, rows in cases:
            with self.subTest(document=name):
                self.assertEqual(sorted(rows), sorted(WAV_FORMATS))
                for value, words in rows.items():
                    row = self.by_value[value]
                    self.assertTrue(any(w in words for w in rate_words(row.rate)),
                                    f"format {value}: {words!r}")
                    self.assertIn(f"{row.bits}-bit" if row.encoding == "PCM16"
                                  else row.encoding.replace("MULAW", "mu-law")
                                  .replace("ALAW", "A-law"), words)


if __name__ == "__main__":
    unittest.main()
