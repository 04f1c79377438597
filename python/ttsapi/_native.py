"""Loading libttsapi and declaring the C calls the package uses.

The library is looked for in three places, in this order:

1. next to this package (a copy of ``libttsapi.so.1`` or ``libttsapi.so``
   bundled into the installed package);
2. the path in the ``TTSAPI_LIBRARY`` environment variable, when it is set;
3. the system's dynamic loader (``libttsapi.so.1``: ``LD_LIBRARY_PATH``,
   the loader cache, the standard directories).

It is loaded on first use, so ``import ttsapi`` works without it.
"""

from __future__ import annotations

import ctypes
import os
import threading
from typing import List, Optional

ENV_VAR = "TTSAPI_LIBRARY"
_SONAMES = ("libttsapi.so.1", "libttsapi.so")


class LibraryNotFoundError(OSError):
    """libttsapi could not be loaded from any of the places it is looked for."""


class MarkEntry(ctypes.Structure):
    """The C library's MarkEntry: three numbers and a NUL-terminated name."""

    _fields_ = [
        ("value1", ctypes.c_int),
        ("value2", ctypes.c_int),
        ("value3", ctypes.c_int),
        ("mark_name", ctypes.c_char * 512),
    ]


assert ctypes.sizeof(MarkEntry) == 524

_c_int_p = ctypes.POINTER(ctypes.c_int)
_c_void_pp = ctypes.POINTER(ctypes.c_void_p)


def declare(lib: ctypes.CDLL, name: str, restype, *argtypes):
    """The function ``name`` of ``lib`` with its result and argument types set."""
    fn = getattr(lib, name)
    fn.restype = restype
    fn.argtypes = list(argtypes)
    return fn


class Native:
    """The loaded library with the prototypes of the calls used, and libc's free.

    Functions of a ``ctypes.CDLL`` release the GIL for the duration of each
    call, so exchanges in different threads run side by side.
    """

    def __init__(self, lib: ctypes.CDLL, path: str) -> None:
        self.path = path
        self.lib = lib
        i, s, vp = ctypes.c_int, ctypes.c_char_p, ctypes.c_void_p

        def proto(name: str, restype, *argtypes):
            return declare(lib, name, restype, *argtypes)

        # Voice buffers come back as c_void_p, never c_char_p: the pointer
        # itself is needed to release the buffer, and the data may hold NULs.
        self.buffer = proto(
            "_TTSRequestBufferEx", vp,
            _c_int_p, s, i, s, i, _c_int_p, i, i, i, i, i, i, i, i, i, _c_int_p, _c_void_pp,
        )
        self.ssml = proto(
            "_TTSRequestBufferSSMLEx", vp,
            _c_int_p, s, i, s, i, _c_int_p, i, i, i, i, i, i, _c_int_p, _c_void_pp, i, _c_int_p,
            _c_void_pp,
        )
        self.file = proto("TTSRequestFileEx", i, s, i, s, i, s, s, i, i, i, i, i, i, i)
        self.status = proto("TTSRequestStatus", i, s, i)
        self.close_socket = proto("CloseKQSocket", i, i)
        self.result_name = proto("TTSResultName", s, i)
        self.result_text = proto("TTSResultText", s, i)
        self.connect_timeout = ctypes.c_int.in_dll(lib, "g_nConnectTimeout")
        self.send_receive_timeout = ctypes.c_int.in_dll(lib, "g_nSendReceiveTimeout")

        # The buffers the library hands over come from malloc; they go back
        # through the process's free, the one the library's malloc pairs with.
        self.free = ctypes.CDLL(None).free
        self.free.restype = None
        self.free.argtypes = [vp]


_lock = threading.Lock()
_native: Optional[Native] = None


def _bundled_candidates() -> List[str]:
    here = os.path.dirname(os.path.abspath(__file__))
    return [os.path.join(here, name) for name in _SONAMES]


def _load() -> Native:
    attempts: List[str] = []

    bundled = [p for p in _bundled_candidates() if os.path.exists(p)]
    for path in bundled:
        try:
            return Native(ctypes.CDLL(path), path)
        except (OSError, AttributeError) as e:
            attempts.append(f"bundled library {path}: {e}")
    if not bundled:
        attempts.append(
            "bundled library: none next to the package ("
            + os.path.dirname(_bundled_candidates()[0]) + ")"
        )

    env = os.environ.get(ENV_VAR)
    if env:
        try:
            return Native(ctypes.CDLL(env), env)
        except (OSError, AttributeError) as e:
            attempts.append(f"{ENV_VAR}={env}: {e}")
            # An explicit choice that fails is not replaced by whatever the
            # system loader happens to find.
            attempts.append(f"system loader: not tried, because {ENV_VAR} is set")
    else:
        attempts.append(f"{ENV_VAR}: not set")
        for name in _SONAMES:
            try:
                return Native(ctypes.CDLL(name), name)
            except (OSError, AttributeError) as e:
                attempts.append(f"system loader, {name}: {e}")

    raise LibraryNotFoundError(
        "libttsapi could not be loaded; looked for it\n  "
        + "\n  ".join(attempts)
        + f"\nInstall the library, bundle it next to the package, or set {ENV_VAR}"
        " to the path of libttsapi.so."
    )


def native() -> Native:
    """The loaded library; loads it on the first call (thread-safe)."""
    global _native
    if _native is None:
        with _lock:
            if _native is None:
                _native = _load()
    return _native
