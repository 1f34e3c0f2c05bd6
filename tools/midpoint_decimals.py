#!/usr/bin/env python3.13
"""Finds the nine-digit decimals that lie within 2^-50 (relative) of a binary32 midpoint,
without being one, and writes them with their correctly rounded binary32 bits.

    python3.13 tools/midpoint_decimals.py [OUT]    (default tests/support/midpoint_decimals.txt)

A double holds such a decimal to within 2^-53, so a reader that goes through a double can
land on the midpoint itself and round it to even: the wrong neighbour whenever the decimal
lies on the other side. The search is exact and covers every positive midpoint, subnormal
ones included: a midpoint is M * 2^s with M odd, a decimal n * 10^q with 10^8 <= n < 10^9,
so for each binade and decimal exponent the candidates are the odd M whose M * 2^s / 10^q
lies close to an integer. tools/midpoint_search.cpp runs that loop (about 3 * 10^9 steps,
a minute on a few cores) in fixed point; each candidate is then checked with fractions.
"""

from __future__ import annotations

import math
import subprocess
import sys
import tempfile
from fractions import Fraction
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DEFAULT_OUT = ROOT / "tests" / "support" / "midpoint_decimals.txt"
BOUND = Fraction(1, 2**50)  # |decimal - midpoint| / midpoint below this
ONE = 1 << 128


def field(n: int, q: int) -> str:
    """n * 10^q as a plot file writes nine digits: d.ddddddddE±dd."""
    digits, exponent = str(n), q + 8
    return f"{digits[0]}.{digits[1:]}E{'-' if exponent < 0 else '+'}{abs(exponent):02d}"


def binary32_bits(value: Fraction) -> int:
    """The bits of `value` (positive, below the overflow bound) rounded once, ties to even."""
    exponent = max(value.numerator.bit_length() - value.denominator.bit_length() - 1, -127)
    while Fraction(2) ** (exponent + 1) <= value:
        exponent += 1
    while exponent > -127 and Fraction(2) ** exponent > value:
        exponent -= 1
    step = Fraction(2) ** (max(exponent, -126) - 23)
    q, r = divmod(value / step, 1)
    units = int(q) + (1 if r > Fraction(1, 2) or (r == Fraction(1, 2) and int(q) & 1) else 0)
    # units * step: 2^23 units and more are normal, and the carry into the exponent is the
    # bit pattern's own.
    if exponent < -126:
        return units
    return ((exponent + 127) << 23) + units - (1 << 23)


def jobs() -> list[tuple[int, int, Fraction]]:
    """(t, s, q): midpoints M * 2^s with M odd in [2^t, 2^(t+1)), decimal exponent q."""
    out = []
    for b in range(-150, 128):  # the binade [2^b, 2^(b+1))
        t = 24 if b >= -126 else b + 150
        s = b - t
        low = math.floor(b * math.log10(2)) - 9
        high = math.floor((b + 1) * math.log10(2)) - 7
        for q in range(low, high + 1):
            ratio = Fraction(2) ** s / Fraction(10) ** q
            if ratio * 2 ** (t + 1) <= 10**8 or ratio * 2**t >= 10**9:
                continue
            if ratio.denominator == 1:
                continue  # every decimal here is the midpoint itself
            out.append((t, s, q))
    return out


def search() -> list[tuple[str, int]]:
    found = []
    work = jobs()
    lines = []
    for t, s, q in work:
        ratio = Fraction(2) ** s / Fraction(10) ** q
        fraction = ratio - math.floor(ratio)
        f = fraction.numerator * ONE // fraction.denominator
        # Loose: the exact bound is below 2^-50 * 10^9 in units of the ninth digit.
        bound = 2 * 10**9 * ONE >> 50
        lines.append(f"{t} {f >> 64} {f & (2**64 - 1)} {bound >> 64} {bound & (2**64 - 1)}\n")
    with tempfile.TemporaryDirectory() as folder:
        program = Path(folder) / "midpoint_search"
        subprocess.run(
            [
                "g++",
                "-O2",
                "-std=c++20",
                "-pthread",
                "-o",
                str(program),
                str(ROOT / "tools" / "midpoint_search.cpp"),
            ],
            check=True,
        )
        done = subprocess.run(
            [str(program)], input="".join(lines), capture_output=True, text=True, check=True
        )
    for line in done.stdout.splitlines():
        index, m = map(int, line.split())
        t, s, q = work[index]
        midpoint = m * Fraction(2) ** s
        n = round(midpoint / Fraction(10) ** q)
        if not 10**8 <= n < 10**9:
            continue
        decimal = n * Fraction(10) ** q
        if decimal != midpoint and abs(decimal - midpoint) < BOUND * midpoint:
            found.append((decimal, field(n, q)))
    found.sort()
    return [(text, binary32_bits(decimal)) for decimal, text in found]


def main(argv: list[str]) -> int:
    out = Path(argv[0]) if argv else DEFAULT_OUT
    found = search()
    head = (
        "# Nine-digit decimals within 2^-50 (relative) of a binary32 midpoint, not on it, and\n"
        "# their correctly rounded binary32 bits; made by tools/midpoint_decimals.py.\n"
    )
    out.write_text(head + "".join(f"{text} {bits:08x}\n" for text, bits in found))
    print(f"{len(found)} decimals written to {out}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
