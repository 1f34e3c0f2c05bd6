#!/usr/bin/env python3.13
"""Strict reader for well-formed plot files, as written by gen_plot.py.

Gives the values that a reader of the file must return, so tests can compare
against it.  It accepts only the exact layout the generator writes (every
field exactly ``width`` bytes in E format, no extra bytes, one kind of line
end, a line end after the last line) and raises ``LayoutError`` otherwise: it
is a checker of generated files, not a second reader of arbitrary ones.

Usage: python3.13 tools/plot_ref.py WIDTH FILE...   (checks and summarises)
"""

from __future__ import annotations

import math
import re
import struct
import sys
from fractions import Fraction

FIELDS_PER_LINE = 10
_DIGITS = {12: 5, 15: 8}
_F32_MAX_BITS = 0x7F7FFFFF
_F32_INF_BITS = 0x7F800000


class LayoutError(ValueError):
    pass


def _bits_value(bits: int) -> Fraction:
    return Fraction(struct.unpack("<f", struct.pack("<I", bits))[0])


def to_f32(text: str) -> float:
    """Decimal text rounded once, to nearest-even, to a 32-bit float.

    Going through a 64-bit float first can round twice; the exact comparison
    below settles the rare cases where that gives a different result.
    """
    text = text.strip()
    # From the text, so that "-0.0" keeps its sign.
    sign = -1.0 if text.startswith("-") else 1.0
    exact = abs(Fraction(text))
    # A 64-bit value near the magnitude picks the candidates.
    approx = float(exact)
    if approx >= 2.0**128:
        return sign * math.inf
    try:
        bits = struct.unpack("<I", struct.pack("<f", approx))[0]
    except OverflowError:
        bits = _F32_MAX_BITS
    best = None
    for b in (bits - 1, bits, bits + 1):
        if b < 0 or b > _F32_INF_BITS:
            continue
        # Infinity rounds like the next power of two after the largest float.
        value = Fraction(2**128) if b == _F32_INF_BITS else _bits_value(b)
        key = (abs(value - exact), b & 1)  # ties go to the even bit pattern
        if best is None or key < best[0]:
            best = (key, b)
    value = struct.unpack("<f", struct.pack("<I", best[1]))[0]
    return sign * value


def field_pattern(width: int) -> re.Pattern[bytes]:
    d = _DIGITS[width]
    return re.compile(rb"[ -][0-9]\.[0-9]{%d}E[+-][0-9]{2}" % d)


def parse_plot(data: bytes, width: int):
    """(names, first_column, other_columns) of a generated plot file.

    ``names`` are the parameter lines as text; columns hold 32-bit values
    as Python floats.
    """
    if width not in _DIGITS:
        raise LayoutError(f"unknown width {width}")
    if not data.endswith(b"\n"):
        raise LayoutError("last line has no line end")
    crlf = data.endswith(b"\r\n")
    lines = data[:-1].split(b"\n")
    if crlf:
        if not all(line.endswith(b"\r") for line in lines):
            raise LayoutError("mixed line ends")
        lines = [line[:-1] for line in lines]
    elif any(line.endswith(b"\r") for line in lines):
        raise LayoutError("mixed line ends")
    text = [line.decode("ascii") for line in lines]

    n_params = int(text[0].split()[-1])
    if n_params < 1 or len(text) < 1 + n_params:
        raise LayoutError(f"bad parameter count {n_params}")
    names = text[1 : 1 + n_params]
    n_lines = -(-n_params // FIELDS_PER_LINE)
    body = lines[1 + n_params :]
    if len(body) % (1 + n_lines):
        raise LayoutError("incomplete last timestep block")
    pattern = field_pattern(width)
    columns: list[list[float]] = [[] for _ in range(n_params)]
    for at in range(0, len(body), 1 + n_lines):
        for j in range(n_lines):
            line = body[at + 1 + j]
            want = min(FIELDS_PER_LINE, n_params - FIELDS_PER_LINE * j)
            if len(line) != want * width:
                raise LayoutError(f"value line {line!r}: {len(line)} bytes, want {want * width}")
            for k in range(want):
                field = line[k * width : (k + 1) * width]
                if not pattern.fullmatch(field):
                    raise LayoutError(f"field {field!r} is not E{width} format")
                columns[FIELDS_PER_LINE * j + k].append(to_f32(field.decode("ascii")))
    return names, columns[0], columns[1:]


def main(argv: list[str]) -> int:
    width = int(argv[0])
    for path in argv[1:]:
        with open(path, "rb") as f:
            names, first, others = parse_plot(f.read(), width)
        every = [first, *others]
        n_values = sum(map(len, every))
        zeros = sum(v == 0.0 for col in every for v in col)
        negatives = sum(v < 0.0 for col in every for v in col)
        constant = sum(len(set(col)) == 1 for col in others)
        monotonic = all(a <= b for a, b in zip(first, first[1:]))
        print(
            f"{path}: ok, {len(names)} params, {len(first)} steps, "
            f"{n_values} values, {zeros} zeros, {negatives} negative, "
            f"{constant} constant columns, time monotonic: {monotonic}"
        )
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
