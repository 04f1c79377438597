"""python3 -m ttsapi SERVER PORT TEXT -o OUT.wav [options]: one synthesis into
a WAV file.

Exit status: 0 done; 1 the request failed (or the library could not be
loaded); 2 a bad command line or an output that cannot be written (a failed
write leaves no partial file).
"""

from __future__ import annotations

import argparse
import sys
from typing import List, Optional

from . import LibraryNotFoundError, TTSError, WAV_FORMATS, synthesize_to_wav

_DEFAULT_FORMAT = 0


def _describe(value: int) -> str:
    """A WAV format in a few words: "16-bit PCM 16 kHz", "mu-law 8 kHz"."""
    f = WAV_FORMATS[value]
    kind = {7: "mu-law", 6: "A-law"}.get(f.tag, f"{f.bits}-bit PCM")
    rate = f"{f.rate // 1000} kHz" if f.rate % 1000 == 0 else f"{f.rate:,} Hz"
    return f"{value} {kind} {rate}" + (" (default)" if value == _DEFAULT_FORMAT else "")


_FORMAT_HELP = "voice format: " + ", ".join(_describe(v) for v in sorted(WAV_FORMATS))


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="python3 -m ttsapi",
        description="Synthesizes TEXT on a TTS server and writes the voice into a WAV file.")
    p.add_argument("server", metavar="SERVER", help="server name or IPv4 address")
    p.add_argument("port", metavar="PORT", type=int, help="server port")
    p.add_argument("text", metavar="TEXT", help='the text to speak ("-" reads standard input)')
    p.add_argument("-o", "--output", metavar="OUT.wav", required=True, help="the WAV file")
    p.add_argument("--format", type=int, default=_DEFAULT_FORMAT, choices=sorted(WAV_FORMATS),
                   metavar="N", help=_FORMAT_HELP)
    p.add_argument("--mode", type=int, default=1, metavar="N",
                   help="delivery mode 0..3 (default 1)")
    p.add_argument("--speaker", type=int, default=0, metavar="N", help="speaker 0..600")
    p.add_argument("--encrypt", action="store_true", help="encrypted exchange")
    p.add_argument("--ssml", action="store_true", help="TEXT is an SSML document")
    p.add_argument("--marks", action="store_true",
                   help="with --ssml: print the marks of the document on standard output, "
                        "one a line: NAME, then value1 value2 value3")
    return p


def main(argv: Optional[List[str]] = None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    if args.marks and not args.ssml:
        parser.error("--marks needs --ssml")
    text = sys.stdin.read() if args.text == "-" else args.text
    marks: list = []
    try:
        written = synthesize_to_wav(args.server, args.port, text, args.output,
                                    speaker=args.speaker, voice_format=args.format,
                                    delivery=args.mode, encrypted=args.encrypt, ssml=args.ssml,
                                    marks=marks)
    except TTSError as e:
        print(f"ttsapi: {e.message} ({e.name}, {e.code})", file=sys.stderr)
        return 1
    except LibraryNotFoundError as e:
        print(f"ttsapi: {e}", file=sys.stderr)
        return 1
    except OSError as e:
        print(f"ttsapi: {args.output}: {e.strerror or e}", file=sys.stderr)
        return 2
    if args.marks:
        for m in marks:
            print(f"{m.name}\t{m.value1}\t{m.value2}\t{m.value3}")
    fmt = WAV_FORMATS[args.format]
    seconds = written / (fmt.rate * fmt.bits // 8)
    print(f"ttsapi: {args.output}: {written} bytes, {seconds:.2f} s", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
