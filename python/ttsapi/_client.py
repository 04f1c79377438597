"""Requests of the C library as Python calls: exchanges, files, status."""

from __future__ import annotations

import ctypes
import operator
import os
import time
import weakref
from typing import List, NamedTuple, Optional, Tuple, Union

from ._native import MarkEntry, Native, native

Text = Union[str, bytes]

_INT_MIN = -(2**31)
_INT_MAX = 2**31 - 1
_TTS_SUCCESS = 1
_TTS_MORE = 0
# Codes of the library's own that a caller can meet without a request
# reaching the server (used where Python must refuse before a C call).
_TTS_ERR_SERVER = -1
_TTS_ERR_TEXT = -6
_TTS_ERR_NAME = -8
# The status request's own failures (any other number is the server's).
_STATUS_FAILURES = (-1, -2, -3, -4, -9)


class TTSError(Exception):
    """A failed request.

    ``code`` is the result code (negative, or the server's own), ``name`` its
    constant name (``TTSResultName``, e.g. ``"TTS_ERR_CONNECT"``) and
    ``message`` one sentence on what it means (``TTSResultText``), which is
    also ``str(error)``.
    """

    def __init__(self, code: int, context: Optional[str] = None) -> None:
        lib = native()
        self.code: int = code
        self.name: str = lib.result_name(code).decode("ascii", "replace")
        self.message: str = lib.result_text(code).decode("utf-8", "replace")
        self.context = context
        super().__init__(f"{context}: {self.message}" if context else self.message)

    def __repr__(self) -> str:
        return f"TTSError({self.code}, {self.name!r}, {self.message!r})"

    def __reduce__(self):
        return (type(self), (self.code, self.context))


class Mark(NamedTuple):
    """One mark of an SSML synthesis.

    With the reference server ``value1`` is the mark's place in the audio in
    milliseconds, ``value2`` its byte offset in the exchange's voice stream and
    ``value3`` its position in the document; other servers define their own.
    """

    value1: int
    value2: int
    value3: int
    name: str


class Chunk(NamedTuple):
    """One record of an exchange: its voice bytes (possibly empty), its marks
    (SSML only) and whether it was the last."""

    voice: bytes
    marks: List[Mark]
    last: bool


def _marks_of(entries, count: int) -> List[Mark]:
    """The ``count`` mark entries the library handed out, as Marks."""
    return [Mark(e.value1, e.value2, e.value3, e.mark_name.decode("utf-8", "replace"))
            for e in (entries[i] for i in range(max(count, 0)))]


def _c_int(value: Optional[int], default: int = -1) -> int:
    """A Python integer as a C int; None is ``default``. Values beyond the
    range of int saturate, so the C library's range rules judge them instead
    of a silently wrapped value."""
    if value is None:
        return default
    v = operator.index(value)
    return _INT_MIN if v < _INT_MIN else _INT_MAX if v > _INT_MAX else v


def _c_text(text: Text) -> bytes:
    """The text as bytes (str is sent as UTF-8). Its rule (non-empty, no NUL
    before its end) is checked by the C library."""
    data = text.encode("utf-8") if isinstance(text, str) else bytes(text)
    if len(data) > _INT_MAX:
        raise TTSError(_TTS_ERR_TEXT)
    return data


def _c_string(value: Optional[Union[str, bytes, os.PathLike]], code: int) -> Optional[bytes]:
    """A name as a C string. A C string ends at its first NUL, so a name
    holding one would be cut short silently: it is refused with ``code``."""
    if value is None:
        return None
    data = os.fsencode(value) if not isinstance(value, str) else value.encode("utf-8")
    if b"\0" in data:
        raise TTSError(code)
    return data


class _Handle:
    """The caller-held state of one exchange (socket and key slot), apart
    from the Exchange object so that a finalizer can end it."""

    def __init__(self, lib: Native, ssml: bool, encrypted: bool, delivery: int) -> None:
        self.lib = lib
        self.ssml = ssml
        self.delivery = delivery
        self.sockfd = ctypes.c_int(-1)
        self.key = ctypes.c_void_p(None) if encrypted else None
        self.pid = os.getpid()

    def is_open(self) -> bool:
        return self.sockfd.value >= 0

    def _key_ref(self):
        return ctypes.byref(self.key) if self.key is not None else None

    def call(self, first: int, server: Optional[bytes] = None, port: int = 0,
             text: Optional[bytes] = None, params: Tuple[int, ...] = (0,) * 7) -> Chunk:
        """One call of the C core; the record, or TTSError when it failed (the
        C call has then ended the exchange already)."""
        lib = self.lib
        speaker, voice_format, text_format, volume, speed, pitch, dictionary = params
        length = ctypes.c_int(0)
        ret = ctypes.c_int(0)
        text_len = len(text) if text is not None else 0
        marks: List[Mark] = []
        voice = b""
        mark_ptr = ctypes.c_void_p(None)
        if self.ssml:
            count = ctypes.c_int(0)
            data = lib.ssml(ctypes.byref(self.sockfd), server, port, text, text_len,
                            ctypes.byref(length), speaker, voice_format, volume, speed, pitch,
                            dictionary, ctypes.byref(count), ctypes.byref(mark_ptr), first,
                            ctypes.byref(ret), self._key_ref())
        else:
            data = lib.buffer(ctypes.byref(self.sockfd), server, port, text, text_len,
                              ctypes.byref(length), speaker, voice_format, text_format, volume,
                              speed, pitch, dictionary, first, self.delivery, ctypes.byref(ret),
                              self._key_ref())
        # Both buffers are this call's to release, exactly once, whatever
        # happens while they are copied.
        try:
            if mark_ptr.value:
                marks = _marks_of(ctypes.cast(mark_ptr, ctypes.POINTER(MarkEntry)), count.value)
            if data:
                voice = ctypes.string_at(data, max(length.value, 0))
        finally:
            if mark_ptr.value:
                lib.free(mark_ptr)
            if data:
                lib.free(data)
        if ret.value < 0:
            raise TTSError(ret.value)
        return Chunk(voice, marks, ret.value != _TTS_MORE)

    def end(self) -> None:
        """Ends the exchange if it is still open: the stop message in delivery
        mode 0 of a buffer exchange, then (or otherwise) the socket closed and
        the key slot released. Never raises; safe to call more than once."""
        lib = self.lib
        if self.is_open() and os.getpid() != self.pid:
            # A forked child holds a copy of the parent's socket: it closes
            # its copy, and neither stops nor shuts down the parent's exchange.
            try:
                os.close(self.sockfd.value)
            except OSError:
                pass
            self.sockfd.value = -1
        if self.is_open() and not self.ssml and self.delivery == 0:
            length = ctypes.c_int(0)
            ret = ctypes.c_int(0)
            data = lib.buffer(ctypes.byref(self.sockfd), None, 0, None, 0, ctypes.byref(length),
                              0, 0, 0, 0, 0, 0, 0, 2, 0, ctypes.byref(ret), self._key_ref())
            if data:
                lib.free(data)
        if self.is_open():
            lib.close_socket(self.sockfd.value)
            self.sockfd.value = -1
        if self.key is not None and self.key.value:
            lib.free(self.key)
            self.key.value = None


class Exchange:
    """A buffer or SSML exchange in progress: an iterator of Chunk.

    The first record has been received when the object exists. Iterating
    yields every record (also one without voice data) until the last.
    ``close()`` (or leaving a ``with`` block, or the object being collected)
    ends an exchange that is still open: in delivery mode 0 it sends the stop
    message, otherwise it closes the connection. Use from one thread at a time.
    """

    def __init__(self, handle: _Handle, first: Chunk, started: float) -> None:
        self._handle = handle
        self._pending: Optional[Chunk] = first
        self._started = started
        self.time_to_first_chunk: float = time.monotonic() - started
        """Seconds from the start of the first call to the first record."""
        self._total: Optional[float] = self.time_to_first_chunk if first.last else None
        self._finalizer = weakref.finalize(self, handle.end)

    def __iter__(self) -> "Exchange":
        return self

    def __next__(self) -> Chunk:
        if self._pending is not None:
            chunk, self._pending = self._pending, None
            return chunk
        if not self._handle.is_open():
            raise StopIteration
        try:
            chunk = self._handle.call(0)
        finally:
            if not self._handle.is_open() and self._total is None:
                self._total = time.monotonic() - self._started
        return chunk

    @property
    def open(self) -> bool:
        """True while the connection is held for further records."""
        return self._handle.is_open()

    @property
    def total_time(self) -> float:
        """Seconds from the start of the first call to the end of the
        exchange (so far, while it is open)."""
        if self._total is None:
            return time.monotonic() - self._started
        return self._total

    def close(self) -> None:
        """Ends the exchange early (no effect once it is over). Records not
        yet read are dropped. Never raises."""
        if self._handle.is_open() and self._total is None:
            self._total = time.monotonic() - self._started
        self._pending = None
        self._finalizer()

    def __enter__(self) -> "Exchange":
        return self

    def __exit__(self, *exc) -> None:
        self.close()


def synthesize(server: str, port: int, text: Text, *, speaker: int = 0, voice_format: int = 0,
               text_format: int = 0, volume: Optional[int] = None,
               speed: Optional[int] = None, pitch: Optional[int] = None,
               dictionary: Optional[int] = None, delivery: int = 1, encrypted: bool = False,
               ssml: bool = False) -> Exchange:
    """Starts a buffer exchange (an SSML one with ``ssml=True``) and returns it
    as an iterator of :class:`Chunk`.

    The first call is made here: the parameters are checked by the C library,
    the connection is made, the text sent and the first record received, so a
    refusal raises :class:`TTSError` from this call.

    ``text`` is str (sent as UTF-8) or bytes. ``volume`` (0..500), ``speed``
    (50..400) and ``pitch`` (50..200) are clamped by the library; None leaves
    them to the server. ``dictionary`` None (or outside 0..100) is the
    speaker's. ``delivery`` is the delivery mode bAll: 0 the server sends each
    record when asked, 1..3 it sends them unasked. ``encrypted`` encrypts the
    text and the voice. With ``ssml`` the text is an SSML document, marks come
    with the records, and ``text_format`` and ``delivery`` are not used (the
    SSML request has neither).
    """
    lib = native()
    data = _c_text(text)
    host = _c_string(server, _TTS_ERR_SERVER)
    params = (_c_int(speaker), _c_int(voice_format), _c_int(text_format), _c_int(volume),
              _c_int(speed), _c_int(pitch), _c_int(dictionary))
    handle = _Handle(lib, bool(ssml), bool(encrypted), _c_int(delivery))
    started = time.monotonic()
    try:
        first = handle.call(1, host, _c_int(port), data, params)
    except BaseException:
        handle.end()  # only ever needed if something failed outside the C call
        raise
    return Exchange(handle, first, started)


def synthesize_file(server: str, port: int, text: Text, dir_name: Optional[str],
                    file_name: str, *, speaker: int = 0, voice_format: int = 0,
                    text_format: int = 0, volume: Optional[int] = None,
                    speed: Optional[int] = None, pitch: Optional[int] = None,
                    dictionary: Optional[int] = None) -> None:
    """File synthesis: the server writes the voice to ``dir_name/file_name``
    on its own side. Raises :class:`TTSError` for every result but success
    (positive server codes included)."""
    lib = native()
    data = _c_text(text)
    rc = lib.file(_c_string(server, _TTS_ERR_SERVER), _c_int(port), data, len(data),
                  _c_string(dir_name, _TTS_ERR_NAME), _c_string(file_name, _TTS_ERR_NAME),
                  _c_int(speaker), _c_int(voice_format), _c_int(text_format), _c_int(volume),
                  _c_int(speed), _c_int(pitch), _c_int(dictionary))
    if rc != _TTS_SUCCESS:
        raise TTSError(rc)


def status(server: str, port: int) -> int:
    """The service status the server reports (1: the service is on).

    Raises :class:`TTSError` for the request's own failures (-1..-4, and -9
    when the reply is not "+OK"); a server that reports one of those numbers
    as its status cannot be told apart from them."""
    rc = native().status(_c_string(server, _TTS_ERR_SERVER), _c_int(port))
    if rc in _STATUS_FAILURES:
        raise TTSError(rc)
    return rc


def get_timeouts() -> Tuple[int, int]:
    """The library's process-wide timeouts in seconds: (connect, send_receive)."""
    lib = native()
    return lib.connect_timeout.value, lib.send_receive_timeout.value


def set_timeouts(connect: Optional[int] = None, send_receive: Optional[int] = None) -> None:
    """Sets the library's process-wide timeouts in seconds (None keeps one).
    They are plain globals read by every request: set them before starting
    threads."""
    lib = native()
    if connect is not None:
        lib.connect_timeout.value = _c_int(connect)
    if send_receive is not None:
        lib.send_receive_timeout.value = _c_int(send_receive)


def result_name(code: int) -> str:
    """The constant name of a result code (``TTSResultName``)."""
    return native().result_name(_c_int(code)).decode("ascii", "replace")


def result_text(code: int) -> str:
    """One sentence on what a result code means (``TTSResultText``)."""
    return native().result_text(_c_int(code)).decode("utf-8", "replace")
