"""The asyncio driver against the reference server on loopback."""

from __future__ import annotations

import asyncio
import socket
import unittest

import ttsapi
from ttsd_support import LONG_TEXT, TEXT, ServerCase, open_fds

SSML = ('<speak>One <mark name="a"/>two. <mark name="b"/>Three four five, six seven.'
        '<mark name="c"/></speak>')


async def collect(flight, **kw):
    """Every chunk of one exchange; `flight` counts the exchanges in flight
    and keeps the most seen at once."""
    chunks = []
    gen = ttsapi.asynthesize("127.0.0.1", kw.pop("port"), kw.pop("text"), **kw)
    flight["now"] += 1
    try:
        async for chunk in gen:
            flight["most"] = max(flight["most"], flight["now"])
            chunks.append(chunk)
    finally:
        flight["now"] -= 1
    return chunks


class AsyncExchanges(ServerCase):
    def test_two_exchanges_interleave_on_one_loop(self):
        async def both():
            flight = {"now": 0, "most": 0}
            a, b = await asyncio.gather(
                collect(flight, port=self.port, text=LONG_TEXT, delivery=0),
                collect(flight, port=self.port, text=LONG_TEXT, delivery=1, encrypted=True))
            return flight["most"], a, b

        most, a, b = asyncio.run(both())
        # Records of one arrived while the other was still open.
        self.assertEqual(most, 2)
        # The same records as the blocking calls.
        for chunks, kw in ((a, {"delivery": 0}), (b, {"delivery": 1, "encrypted": True})):
            with ttsapi.synthesize("127.0.0.1", self.port, LONG_TEXT, **kw) as ex:
                self.assertEqual(chunks, list(ex))
            self.assertEqual([c.last for c in chunks], [False] * (len(chunks) - 1) + [True])

    def test_ssml_marks_and_status(self):
        async def run():
            chunks = [c async for c in ttsapi.asynthesize("127.0.0.1", self.port, SSML,
                                                          ssml=True)]
            return chunks, await ttsapi.astatus("127.0.0.1", self.port)

        chunks, status = asyncio.run(run())
        self.assertEqual(status, 1)
        self.assertEqual([m.name for c in chunks for m in c.marks], ["a", "b", "c"])
        with ttsapi.synthesize("127.0.0.1", self.port, SSML, ssml=True) as ex:
            self.assertEqual(chunks, list(ex))

    def test_a_cancelled_task_leaves_no_descriptor(self):
        async def run():
            before = open_fds()
            first = asyncio.Event()

            async def consume():
                # Delivery mode 0: after each record the exchange waits on the
                # loop for the next, where the cancel reaches it.
                async for _ in ttsapi.asynthesize("127.0.0.1", self.port, LONG_TEXT, delivery=0):
                    first.set()

            task = asyncio.ensure_future(consume())
            await asyncio.wait_for(first.wait(), 10)
            task.cancel()
            with self.assertRaises(asyncio.CancelledError):
                await task
            return before, open_fds()

        before, after = asyncio.run(run())
        self.assertEqual(after, before)
        # The server goes on serving.
        self.assertEqual(ttsapi.status("127.0.0.1", self.port), 1)

    def test_failures_raise_the_blocking_calls_codes(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            closed = s.getsockname()[1]

        async def run(**kw):
            return [c async for c in ttsapi.asynthesize("127.0.0.1", **kw)]

        for kw, code in (({"port": closed, "text": TEXT}, -3),
                         ({"port": self.port, "text": TEXT, "speaker": 601}, -10),
                         ({"port": self.port, "text": ""}, -6)):
            with self.subTest(**kw), self.assertRaises(ttsapi.TTSError) as cm:
                asyncio.run(run(**kw))
            self.assertEqual(cm.exception.code, code)
        with self.assertRaises(ttsapi.TTSError) as cm:
            asyncio.run(ttsapi.astatus("127.0.0.1", closed))
        self.assertEqual(cm.exception.code, -3)

    def test_a_bound_under_a_millisecond_still_bounds(self):
        # A server that takes the connection and never answers: the bound,
        # not the library's 300 s receive timeout, ends the exchange.
        with socket.socket() as silent:
            silent.bind(("127.0.0.1", 0))
            silent.listen(1)
            port = silent.getsockname()[1]

            async def run():
                gen = ttsapi.asynthesize("127.0.0.1", port, TEXT, timeout=0.0004)
                return await asyncio.wait_for(gen.__anext__(), 10)

            with self.assertRaises(ttsapi.TTSError):
                asyncio.run(run())


if __name__ == "__main__":
    unittest.main()
