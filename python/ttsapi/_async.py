"""asyncio over the library's pollable exchange.

Each exchange is one object of the C library that never blocks: the event
loop watches its descriptor (``loop.add_reader``/``add_writer``) and its
deadline (``loop.call_later``), and the exchange steps when either comes.
Cancelling the task that awaits an exchange cancels the exchange: its
descriptor and memory are released at once.
"""

from __future__ import annotations

import asyncio
import ctypes
from typing import AsyncIterator, Optional

from ._client import (
    _STATUS_FAILURES,
    _TTS_ERR_SERVER,
    _TTS_SUCCESS,
    Chunk,
    Text,
    TTSError,
    _c_int,
    _c_string,
    _c_text,
    _marks_of,
)
from ._native import MarkEntry, declare, native

_KIND_BUFFER, _KIND_SSML, _KIND_STATUS = 1, 2, 3
_READ, _WRITE = 0x001, 0x004
_WAIT, _VOICE, _DONE = 0, 1, 2


class _Request(ctypes.Structure):
    """ttsapi_request of ttsapi.h, field for field."""

    _fields_ = [
        ("size", ctypes.c_uint32),
        ("kind", ctypes.c_int),
        ("server_ip", ctypes.c_char_p),
        ("port", ctypes.c_int),
        ("text", ctypes.c_char_p),
        ("text_len", ctypes.c_int),
        ("spk_id", ctypes.c_int),
        ("voice_format", ctypes.c_int),
        ("text_format", ctypes.c_int),
        ("volume", ctypes.c_int),
        ("speed", ctypes.c_int),
        ("pitch", ctypes.c_int),
        ("dict_id", ctypes.c_int),
        ("bAll", ctypes.c_int),
        ("encrypted", ctypes.c_int),
        ("dir_name", ctypes.c_char_p),
        ("file_name", ctypes.c_char_p),
        ("effect_text", ctypes.c_char_p),
        ("effect_value", ctypes.c_int),
        ("query", ctypes.c_int),
        ("load_record", ctypes.c_void_p),
        ("connect_timeout_ms", ctypes.c_int),
        ("receive_timeout_ms", ctypes.c_int),
        ("timeout_ms", ctypes.c_int),
    ]


class _Calls:
    """The pollable calls' prototypes, declared once per loaded library."""

    def __init__(self, lib: ctypes.CDLL) -> None:
        vp, i, ip = ctypes.c_void_p, ctypes.c_int, ctypes.POINTER(ctypes.c_int)

        def proto(name, restype, *argtypes):
            return declare(lib, name, restype, *argtypes)

        self.start = proto("ttsapi_start", vp, ctypes.POINTER(_Request), ip)
        self.fd = proto("ttsapi_fd", i, vp)
        self.events = proto("ttsapi_events", i, vp)
        self.timeout = proto("ttsapi_timeout", i, vp)
        self.step = proto("ttsapi_step", i, vp)
        self.voice = proto("ttsapi_voice", vp, vp, ip)
        self.marks = proto("ttsapi_marks", ctypes.POINTER(MarkEntry), vp, ip)
        self.result = proto("ttsapi_result", i, vp)
        self.cancel = proto("ttsapi_cancel", None, vp)
        self.free = proto("ttsapi_free", None, vp)


_calls: Optional[_Calls] = None


def _pollable() -> _Calls:
    global _calls
    if _calls is None:
        _calls = _Calls(native().lib)
    return _calls


def _timeout_ms(timeout: Optional[float]) -> int:
    """The whole exchange's bound in milliseconds, 0 for none: a positive
    bound under a millisecond is one millisecond, not none."""
    if not timeout:
        return 0
    return max(1, int(timeout * 1000)) if timeout > 0 else int(timeout * 1000)


def _given(value: Optional[int]) -> int:
    """A prosody value for the request: None is "not given" (0 there); a 0
    that is meant travels as 1, which halves to the same byte on the wire."""
    if value is None:
        return 0
    v = _c_int(value)
    return 0 if v < 0 else 1 if v == 0 else v


class _Pollable:
    """One started exchange; close() cancels it (if it runs) and frees it."""

    def __init__(self, req: _Request) -> None:
        self.c = _pollable()
        req.size = ctypes.sizeof(_Request)
        rc = ctypes.c_int(0)
        self.ex = self.c.start(ctypes.byref(req), ctypes.byref(rc))
        if not self.ex:
            raise TTSError(rc.value)

    def close(self) -> None:
        if self.ex:
            self.c.free(self.ex)  # cancels an exchange that still runs
            self.ex = None

    async def step(self) -> int:
        """Steps until the exchange hands out a record or ends, waiting on the
        loop in between."""
        while True:
            state = self.c.step(self.ex)
            if state != _WAIT:
                return state
            await self._wait()

    async def _wait(self) -> None:
        ms = self.c.timeout(self.ex)
        if ms == 0:
            return
        loop = asyncio.get_running_loop()
        fd, events = self.c.fd(self.ex), self.c.events(self.ex)
        ready = loop.create_future()

        def wake() -> None:
            if not ready.done():
                ready.set_result(None)

        if events & _READ:
            loop.add_reader(fd, wake)
        if events & _WRITE:
            loop.add_writer(fd, wake)
        timer = loop.call_later(ms / 1000.0, wake) if ms > 0 else None
        try:
            await ready
        finally:
            # Off the loop before the library may close the descriptor.
            if events & _READ:
                loop.remove_reader(fd)
            if events & _WRITE:
                loop.remove_writer(fd)
            if timer is not None:
                timer.cancel()

    def chunk(self) -> Chunk:
        n = ctypes.c_int(0)
        voice = self.c.voice(self.ex, ctypes.byref(n))
        data = ctypes.string_at(voice, n.value) if voice else b""
        count = ctypes.c_int(0)
        entries = self.c.marks(self.ex, ctypes.byref(count))
        # The last record closes the connection as it is handed out.
        return Chunk(data, _marks_of(entries, count.value), self.c.fd(self.ex) < 0)

    def result(self) -> int:
        return self.c.result(self.ex)


async def asynthesize(server: str, port: int, text: Text, *, speaker: int = 0,
                      voice_format: int = 0, text_format: int = 0,
                      volume: Optional[int] = None, speed: Optional[int] = None,
                      pitch: Optional[int] = None, dictionary: Optional[int] = None,
                      delivery: int = 1, encrypted: bool = False, ssml: bool = False,
                      timeout: Optional[float] = None) -> AsyncIterator[Chunk]:
    """The records of a buffer exchange (an SSML one with ``ssml=True``) as an
    async iterator of :class:`Chunk`, on the running asyncio loop::

        async for chunk in ttsapi.asynthesize("127.0.0.1", 7000, "Hello."):
            out.write(chunk.voice)

    The parameters are those of :func:`synthesize`; ``timeout`` bounds the
    whole exchange in seconds. A failure raises :class:`TTSError`; cancelling
    the task cancels the exchange (in delivery mode 0 with the protocol's
    stop request) and releases its descriptor at once. A host name is
    resolved when the exchange starts, which may block the loop briefly; a
    dotted address never does.
    """
    data = _c_text(text)
    host = _c_string(server, _TTS_ERR_SERVER)
    req = _Request(kind=_KIND_SSML if ssml else _KIND_BUFFER, server_ip=host, port=_c_int(port),
                   text=data, text_len=len(data), spk_id=_c_int(speaker),
                   voice_format=_c_int(voice_format), text_format=_c_int(text_format),
                   volume=_given(volume), speed=_given(speed), pitch=_given(pitch),
                   dict_id=_c_int(dictionary), bAll=_c_int(delivery),
                   encrypted=1 if encrypted else 0,
                   timeout_ms=_timeout_ms(timeout))
    ex = _Pollable(req)
    try:
        while True:
            state = await ex.step()
            if state == _VOICE:
                yield ex.chunk()
                continue
            rc = ex.result()
            if rc != _TTS_SUCCESS:
                raise TTSError(rc)
            return
    finally:
        ex.close()


async def astatus(server: str, port: int, *, timeout: Optional[float] = None) -> int:
    """The service status, as :func:`status` gives it, without blocking the
    loop; raises :class:`TTSError` for the request's own failures."""
    host = _c_string(server, _TTS_ERR_SERVER)
    req = _Request(kind=_KIND_STATUS, server_ip=host, port=_c_int(port),
                   timeout_ms=_timeout_ms(timeout))
    ex = _Pollable(req)
    try:
        await ex.step()
        rc = ex.result()
    finally:
        ex.close()
    if rc in _STATUS_FAILURES:
        raise TTSError(rc)
    return rc
