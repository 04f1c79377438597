"""Streaming a buffer exchange into a WAV file."""

from __future__ import annotations

import os
import struct
from typing import BinaryIO, NamedTuple, Optional, Union

from ._client import Text, synthesize


class WavFormat(NamedTuple):
    tag: int  # 1 PCM, 6 A-law, 7 mu-law
    rate: int
    bits: int


# The raw voice formats and how a WAV header describes them.
WAV_FORMATS = {
    0: WavFormat(1, 16000, 16),
    2: WavFormat(7, 8000, 8),
    3: WavFormat(6, 8000, 8),
    4: WavFormat(1, 8000, 16),
    5: WavFormat(1, 22050, 16),
}

_MAX_DATA = 0xFFFFFFFF - 64  # the RIFF sizes are 32-bit


def wav_header(fmt: WavFormat, data_bytes: int) -> bytes:
    """The header of a mono WAV holding ``data_bytes`` bytes of samples. PCM
    has the plain 16-byte format chunk; the companded formats carry the
    extension size and a fact chunk, as the format requires of non-PCM."""
    pcm = fmt.tag == 1
    fmt_size = 16 if pcm else 18
    header = 12 + 8 + fmt_size + (0 if pcm else 12) + 8
    align = fmt.bits // 8
    out = b"RIFF" + struct.pack("<I", header - 8 + data_bytes + (data_bytes & 1)) + b"WAVE"
    out += b"fmt " + struct.pack("<IHHIIHH", fmt_size, fmt.tag, 1, fmt.rate, fmt.rate * align,
                                 align, fmt.bits)
    if not pcm:
        out += struct.pack("<H", 0) + b"fact" + struct.pack("<II", 4, data_bytes // align)
    return out + b"data" + struct.pack("<I", data_bytes)


def synthesize_to_wav(server: str, port: int, text: Text,
                      path: Union[str, bytes, "os.PathLike[str]"], *, speaker: int = 0,
                      voice_format: int = 0, text_format: int = 0,
                      volume: Optional[int] = None, speed: Optional[int] = None,
                      pitch: Optional[int] = None, dictionary: Optional[int] = None,
                      delivery: int = 1, encrypted: bool = False, ssml: bool = False,
                      marks: Optional[list] = None) -> int:
    """Synthesizes ``text`` with a buffer exchange (SSML with ``ssml=True``)
    and writes the voice into a WAV file at ``path``, record by record as it
    arrives. Returns the number of voice bytes written.

    ``voice_format`` must be one of the raw formats 0 (16-bit PCM, 16 kHz),
    2 (mu-law, 8 kHz), 3 (A-law, 8 kHz), 4 (16-bit PCM, 8 kHz) or 5 (16-bit
    PCM, 22,050 Hz); any other raises ValueError before a request is made.
    When ``marks`` is a list, the marks of an SSML exchange are appended to
    it. On failure (TTSError or any other exception) the file begun is
    removed; the exchange is always ended.
    """
    fmt = WAV_FORMATS.get(voice_format)
    if fmt is None:
        raise ValueError(f"voice format {voice_format} has no WAV form here; "
                         f"use one of {sorted(WAV_FORMATS)}")
    # The request goes first: a refusal leaves no file behind.
    with synthesize(server, port, text, speaker=speaker, voice_format=voice_format,
                    text_format=text_format, volume=volume, speed=speed, pitch=pitch,
                    dictionary=dictionary, delivery=delivery, encrypted=encrypted,
                    ssml=ssml) as exchange:
        written = 0
        out: Optional[BinaryIO] = open(path, "wb")
        try:
            out.write(wav_header(fmt, 0))
            for chunk in exchange:
                if written + len(chunk.voice) > _MAX_DATA:
                    raise ValueError("the voice is too long for a WAV file")
                out.write(chunk.voice)
                written += len(chunk.voice)
                if marks is not None:
                    marks.extend(chunk.marks)
            if written & 1:
                out.write(b"\0")  # chunks are word-aligned
            out.seek(0)
            out.write(wav_header(fmt, written))
            out.close()
            out = None
        except BaseException:
            if out is not None:
                out.close()
            try:
                os.remove(path)
            except OSError:
                pass
            raise
    return written
