"""Decimals next to a binary32 midpoint, which a read through a double can round the wrong way:
the nine-digit ones within 2^-50 of a midpoint (tests/support/midpoint_decimals.txt, from the
exact search of tools/midpoint_decimals.py) read to their correctly rounded bits by both
modules, in one thread and in several, with either sign."""

from __future__ import annotations

import struct
from pathlib import Path

import binary32
import lumdex
import lumdex_arrays
import numpy as np
import pytest
from plot_files import plot_text

FIXTURE = Path(__file__).resolve().parents[1] / "support" / "midpoint_decimals.txt"
PARAMS = 10


def fixture() -> list[tuple[str, int]]:
    rows = [line.split() for line in FIXTURE.read_text().splitlines() if not line.startswith("#")]
    return [(text, int(bits, 16)) for text, bits in rows]


def signed_cases() -> tuple[list[str], list[int]]:
    rows = fixture()
    texts = [t for t, _ in rows] + ["-" + t for t, _ in rows]
    bits = [b for _, b in rows] + [b | binary32.F32_SIGN for _, b in rows]
    # Whole blocks: padded with exact values.
    while len(texts) % PARAMS:
        texts.append("1.00000000E+00")
        bits.append(0x3F800000)
    return texts, bits


def test_the_fixture_is_exact_and_defeats_a_double():
    rows = fixture()
    assert ("9.67498269E-11", 0x2ED4C14F) in rows
    assert all(binary32.expected_bits(text) == bits for text, bits in rows)
    through_double = [int(np.float32(float(text)).view(np.uint32)) for text, _ in rows]
    wrong = sum(got != bits for got, (_, bits) in zip(through_double, rows))
    assert wrong > 0
    assert through_double[rows.index(("9.67498269E-11", 0x2ED4C14F))] == 0x2ED4C150


@pytest.mark.parametrize("threads", [1, 4])
def test_both_modules_round_once(tmp_path, threads):
    texts, bits = signed_cases()
    blocks = [texts[i : i + PARAMS] for i in range(0, len(texts), PARAMS)]
    path = tmp_path / "midpoints.plt"
    path.write_text(plot_text(blocks, 15))
    expected = np.array(bits, dtype=np.uint32).reshape(-1, PARAMS).T

    plot = lumdex_arrays.read(str(path), 15, threads=threads)
    got = np.ascontiguousarray(plot.to_numpy().T, dtype=np.float32).view(np.uint32)
    assert np.array_equal(got, expected)

    first, others = lumdex.native_read_zandro(str(path), 15)
    native = [
        struct.unpack(f"<{len(c)}I", struct.pack(f"<{len(c)}f", *c)) for c in (first, *others)
    ]
    assert np.array_equal(np.array(native, dtype=np.uint32), expected)
