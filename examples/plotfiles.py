"""Helpers shared by the examples: naming files on the command line, reading them into columns,
the parameter names, and printing binary32 values.

A file is named as FILE or FILE:WIDTH. Without a width, a file whose name holds "15" is read
with 15-byte fields and any other with 12-byte fields.
"""

from __future__ import annotations

import math
import pathlib
import struct

import lumdex
import lumdex_arrays

DATA = pathlib.Path(__file__).resolve().parent / "data"


def width_for(path: pathlib.Path) -> int:
    return 15 if "15" in path.stem else 12


def parse_target(argument: str) -> tuple[pathlib.Path, int]:
    name, colon, width = argument.rpartition(":")
    if colon and width.isdigit():
        return pathlib.Path(name), int(width)
    path = pathlib.Path(argument)
    return path, width_for(path)


def targets(arguments: list[str]) -> list[tuple[pathlib.Path, int]]:
    """The files named by the arguments, or the bundled samples when there are none."""
    if arguments:
        return [parse_target(a) for a in arguments]
    return [(p, width_for(p)) for p in sorted(DATA.glob("*.plt"))]


def read_columns(path: pathlib.Path, width: int) -> list[list[float]]:
    """All parameters of the file, parameter 0 first, each a list with one value per timestep."""
    first, others = lumdex.native_read_zandro(str(path), width)
    return [first, *others]


def parameter_names(path: pathlib.Path) -> list[str]:
    """The parameters' names, by lumdex_arrays' rule (docs/arrays.md): the parameter line's
    number dropped, its last word the unit, a repeated name made unique by ".1", ".2", ..."""
    return list(lumdex_arrays.info(path).names)


def f32(value: float) -> float:
    """The binary32 value nearest to a float (the values of a plot file are binary32 already)."""
    try:
        return struct.unpack("<f", struct.pack("<f", value))[0]
    except OverflowError:  # beyond the largest binary32 value: it rounds to infinity
        return math.copysign(math.inf, value)


def f32_text(value: float) -> str:
    """The shortest decimal text that reads back as the same binary32 value, in repr's style."""
    if not math.isfinite(value):
        return repr(value)
    for digits in range(1, 10):
        text = f"{value:.{digits}g}"
        if f32(float(text)) == value:
            return repr(float(text))
    raise ValueError(f"{value!r} is not a binary32 value")
