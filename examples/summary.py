"""Prints a table per plot file: for every parameter its count of values, minimum, maximum, and
first and last value.

    python examples/summary.py [FILE[:WIDTH] ...]

Without arguments it reads the bundled samples in examples/data/. Values are printed in the
shortest form that reads back as the same binary32 value; NaN values are left out of the minimum
and maximum; a parameter without values shows "-".
"""

from __future__ import annotations

import math
import pathlib
import sys

from plotfiles import f32_text, read_columns, targets

HEADINGS = ("parameter", "count", "min", "max", "first", "last")


def row(index: int, column: list[float]) -> tuple[str, ...]:
    numbers = [v for v in column if not math.isnan(v)]
    low = f32_text(min(numbers)) if numbers else ("nan" if column else "-")
    high = f32_text(max(numbers)) if numbers else ("nan" if column else "-")
    first = f32_text(column[0]) if column else "-"
    last = f32_text(column[-1]) if column else "-"
    return (str(index), str(len(column)), low, high, first, last)


def table(columns: list[list[float]]) -> list[str]:
    rows = [HEADINGS, *(row(i, c) for i, c in enumerate(columns))]
    widths = [max(len(r[k]) for r in rows) for k in range(len(HEADINGS))]
    return ["  ".join(cell.rjust(w) for cell, w in zip(r, widths)) for r in rows]


def summarize(path: pathlib.Path, width: int) -> list[str]:
    columns = read_columns(path, width)
    title = (
        f"{path.name}: {len(columns)} parameters, {len(columns[0])} timesteps, {width}-byte fields"
    )
    return [title, *table(columns)]


def main(arguments: list[str]) -> int:
    for number, (path, width) in enumerate(targets(arguments)):
        if number:
            print()
        print("\n".join(summarize(path, width)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
