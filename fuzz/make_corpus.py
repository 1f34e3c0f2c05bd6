#!/usr/bin/env python3.13
"""Seed inputs for the fuzz targets: generated plot files of both versions and
damaged copies of them, deterministic from a seed.

Usage: python3.13 fuzz/make_corpus.py OUT_DIR

Writes OUT_DIR/fuzz_read_plot_file/ (a width byte, then the file),
OUT_DIR/fuzz_line_reader/ (a read script, then the file) and OUT_DIR/fuzz_plot_reader/ (a
width byte, the told-width and selection byte, the drain and threads byte, a read script, then
the file).
"""

from __future__ import annotations

import hashlib
import random
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tools"))
import gen_plot  # noqa: E402

# Texts that sit on the edges of the value, count and line rules.
ODD_VALUES = [
    b"nan",
    b"-inf",
    b"Infinity",
    b"-0",
    b"1e99999",
    b"1.4e-45",
    b"3.40282357e38",
    b"0." + b"0" * 60 + b"1e61",
    b"1" * 40,
    b"1d5",
    b"1,5",
    b"0x10",
    b".",
    b"+",
    b"",
    b"7.006e-46",
    b"16777217",
    "\u0661".encode(),
]
ODD_CHARS = [
    "\u00a0",
    "\u3000",
    "\u2028",
    "\u0085",
    "\u200b",
    "\ufeff",
    "\u001c",
    "é",
    "\U0001f600",
]
BAD_BYTES = [
    b"\xff",
    b"\xc0\xaf",
    b"\xed\xa0\x80",
    b"\xf4\x90\x80\x80",
    b"\xe2\x82",
    b"\x80",
    b"\xf8\x88\x80\x80\x80",
]
ODD_COUNTS = [b"0", b"-1", b"+3", b"1e3", b"4294967295", b"4294967296", b"007", b"+-1"]


def generated() -> list[tuple[int, bytes]]:
    files = []
    for width in (12, 15):
        for n_params, n_steps in (
            (1, 3),
            (2, 2),
            (3, 4),
            (10, 2),
            (11, 2),
            (21, 1),
            (35, 1),
            (5, 0),
        ):
            for crlf in (False, True):
                seed = n_params * 100 + n_steps + (7 if crlf else 0)
                files.append((width, gen_plot.plot_bytes(n_params, n_steps, width, seed, crlf)))
    # One file across the reader's 8192-byte buffer.
    files.append((12, gen_plot.plot_bytes(4, 140, 12, 5)))
    return files


def damaged(data: bytes, width: int, rng: random.Random) -> bytes:
    lines = data.split(b"\n")
    i = rng.randrange(len(lines))
    kind = rng.randrange(8)
    if kind == 0:
        return data[: rng.randrange(len(data) + 1)]
    if kind == 1:
        at = rng.randrange(len(lines[i]) + 1)
        lines[i] = lines[i][:at] + rng.choice(BAD_BYTES) + lines[i][at:]
    elif kind == 2:
        at = rng.randrange(len(lines[i]) + 1)
        lines[i] = lines[i][:at] + rng.choice(ODD_CHARS).encode() + lines[i][at:]
    elif kind == 3:
        k = rng.randrange(10) * width
        value = rng.choice(ODD_VALUES)
        lines[i] = lines[i][:k] + value.rjust(width)[:width] + lines[i][k + width :]
    elif kind == 4:
        head = lines[0].rsplit(b" ", 1)[0]
        lines[0] = head + b" " + rng.choice(ODD_COUNTS)
    elif kind == 5:
        del lines[i]
    elif kind == 6:
        lines.insert(i, lines[i])
    else:
        return b"\xef\xbb\xbf" + data
    return b"\n".join(lines)


def width_prefix(width: int) -> bytes:
    return bytes([width]) if width < 0x40 else b"\xf0" + width.to_bytes(4, "little")


def main(argv: list[str]) -> int:
    out = Path(argv[1])
    rng = random.Random(20240601)
    plot_inputs, line_inputs, reader_inputs = [], [], []
    for width, data in generated():
        plot_inputs.append(width_prefix(width) + data)
        for _ in range(6):
            bad = damaged(data, width, rng)
            other = rng.choice([width, width, 0, 1, width - 1, width + 1, 0xFFFFFFFF])
            plot_inputs.append(width_prefix(other) + bad)
        for told, file in ((0x80, data), (0x00, data), (0x80, damaged(data, width, rng))):
            flags = told | rng.choice([0, 1, 2, 5, 0x7F])
            script = bytes(rng.randrange(0xC0) for _ in range(rng.randrange(9)))
            # The drain byte's bits 3 to 7 (the threads and the chunk size), from the file: the
            # other seeds stay as they were.
            drain = rng.randrange(8) | (hashlib.sha1(file).digest()[0] & 0xF8)
            reader_inputs.append(
                width_prefix(width) + bytes([flags, drain, len(script)]) + script + file
            )
        script = bytes(rng.randrange(256) for _ in range(rng.randrange(17)))
        line_inputs.append(bytes([len(script)]) + script + data)
        line_inputs.append(bytes([0]) + damaged(data, width, rng))
    for name, inputs in (
        ("fuzz_read_plot_file", plot_inputs),
        ("fuzz_line_reader", line_inputs),
        ("fuzz_plot_reader", reader_inputs),
    ):
        target = out / name
        target.mkdir(parents=True, exist_ok=True)
        for data in inputs:
            (target / hashlib.sha1(data).hexdigest()).write_bytes(data)
        print(f"{target}: {len(inputs)} seeds")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
