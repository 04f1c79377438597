"""Streaming a buffer exchange into a WAV file."""

from __future__ import annotations

import os
import secrets
import stat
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
    it. A failed write raises OSError; on any failure (TTSError, OSError or
    another exception) no partial file is left: the WAV is written beside
    ``path`` and renamed into place at the end (a device or a pipe is written
    in place). The exchange is always ended.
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
        with _Output(path) as out:
            written = 0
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
    return written


class _Output:
    """The WAV being written. A regular file (or a new one) is written beside
    its place under a temporary name and renamed over it only once every byte
    is written and flushed to the disk: a failed write raises and leaves no
    partial file, and the file named keeps its old content until then. A
    device or a pipe named as the output is written in place and never
    removed."""

    def __init__(self, path: Union[str, bytes, "os.PathLike[str]"]) -> None:
        self._final = os.fsdecode(os.fspath(path))
        self._temp: Optional[str] = None
        self._file: Optional[BinaryIO] = None

    def __enter__(self) -> BinaryIO:
        try:
            regular = stat.S_ISREG(os.stat(self._final).st_mode)
        except FileNotFoundError:
            regular = True
        if not regular:
            self._file = open(self._final, "wb")
            return self._file
        # Beside the file a symbolic link points to, so that the link stays.
        self._final = os.path.realpath(self._final)
        directory, name = os.path.split(self._final)
        while self._file is None:
            temp = os.path.join(directory, f".{name}.{secrets.token_hex(6)}.tmp")
            try:
                fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
            except FileExistsError:
                continue
            self._temp = temp
            self._file = os.fdopen(fd, "wb")
        return self._file

    def __exit__(self, kind, value, traceback) -> None:
        out, self._file = self._file, None
        assert out is not None
        if kind is None:
            try:
                out.flush()
                if self._temp is not None:
                    os.fsync(out.fileno())
                out.close()
                if self._temp is not None:
                    os.replace(self._temp, self._final)
                    self._temp = None
            finally:
                self._discard(out)
        else:
            self._discard(out)

    def _discard(self, out: BinaryIO) -> None:
        """Closes without raising again and removes the temporary file."""
        try:
            out.close()
        except OSError:
            pass  # the write that failed has already raised
        if self._temp is not None:
            try:
                os.remove(self._temp)
            except OSError:
                pass
