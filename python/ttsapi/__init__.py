"""ttsapi: the text-to-speech client library for Python.

A pure-Python package over the C library ``libttsapi.so`` (ctypes, standard
library only)::

    import ttsapi
    with ttsapi.synthesize("127.0.0.1", 7000, "Hello.", voice_format=0) as ex:
        for chunk in ex:
            print(len(chunk.voice), chunk.last)

Calls:
    synthesize         a buffer or SSML exchange, as an iterator of Chunk
    synthesize_to_wav  the same, streamed into a WAV file
    synthesize_file    the server writes the voice into a file on its side
    status             the service status (1: on)
    asynthesize        synthesize on asyncio: ``async for chunk in asynthesize(...)``
    astatus            status on asyncio: ``await astatus(...)``
Every failing request raises TTSError (code, name, message). The parameter
rules are the C library's. The library is found next to the package, through
the TTSAPI_LIBRARY environment variable, or through the system's loader.
"""

from ._async import astatus, asynthesize
from ._client import (
    Chunk,
    Exchange,
    Mark,
    TTSError,
    get_timeouts,
    result_name,
    result_text,
    set_timeouts,
    status,
    synthesize,
    synthesize_file,
)
from ._native import LibraryNotFoundError
from ._wav import WAV_FORMATS, synthesize_to_wav

__version__ = "1.1.0"

__all__ = [
    "astatus",
    "asynthesize",
    "Chunk",
    "Exchange",
    "LibraryNotFoundError",
    "Mark",
    "TTSError",
    "WAV_FORMATS",
    "get_timeouts",
    "result_name",
    "result_text",
    "set_timeouts",
    "status",
    "synthesize",
    "synthesize_file",
    "synthesize_to_wav",
]
