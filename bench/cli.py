#!/usr/bin/env python3.13
"""The `lumdex` command against the Python a user would write instead, each a whole process.

    .venv/bin/python bench/cli.py [--rounds N] [--only check,convert]

check:   `lumdex check FOLDER` over 500 files of about 1 MB (bench/many.py's set) against a
         process that imports lumdex_arrays and calls read_many on the folder's files.
convert: `lumdex convert FILE -o OUT.parquet` of a 300 MB file (bench/arrow.py's, 40
         parameters) against a process that reads it and writes `plot.to_arrow()` with
         `pyarrow.parquet.write_table`.

The files are made once and read once before the clock (page cache). The ways run interleaved
(A B A B ...), each in a fresh process; each round records the load average before it. Prints
the medians, the range, and the ratio within each round.
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import sysconfig
import time
from pathlib import Path

BENCH = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH))

import arrow  # noqa: E402  (bench/arrow.py: the 300 MB file)
import many  # noqa: E402  (bench/many.py: the 1 MB files)
from run import log, warm  # noqa: E402

LUMDEX = Path(sysconfig.get_path("scripts")) / "lumdex"
OUT = BENCH / "out" / "cli"

READ_MANY = """
import glob, os, sys
import lumdex_arrays
paths = sorted(glob.glob(os.path.join(glob.escape(sys.argv[1]), "*.plt")))
lumdex_arrays.read_many(paths, errors="return")
"""
READ_AND_WRITE = """
import sys
import lumdex_arrays
import pyarrow.parquet as pq
pq.write_table(lumdex_arrays.read(sys.argv[1]).to_arrow(), sys.argv[2])
"""


def timed(command: list[str]) -> float:
    start = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def compare(name: str, ways: dict[str, list[str]], rounds: int, cleanup: list[Path]) -> str:
    times: dict[str, list[float]] = {way: [] for way in ways}
    loads: list[float] = []
    for i in range(rounds):
        loads.append(os.getloadavg()[0])
        for way, command in ways.items():
            times[way].append(timed(command))
            for path in cleanup:
                path.unlink(missing_ok=True)
            log(f"{name} round {i + 1}/{rounds} {way}: {times[way][-1]:.3f} s")
    first, second = ways
    ratios = [a / b for a, b in zip(times[first], times[second])]
    lines = [
        f"{name}: {rounds} rounds, load average (1 min) before them {min(loads):.1f} to "
        f"{max(loads):.1f}",
        "",
        "| Way | median | range |",
        "|---|---:|---:|",
    ]
    for way, values in times.items():
        lines.append(
            f"| {way} | {statistics.median(values):.3f} s | {min(values):.3f}–{max(values):.3f} s |"
        )
    lines += [
        "",
        f"{first} / {second}: median of the rounds' ratios {statistics.median(ratios):.2f} "
        f"(from {min(ratios):.2f} to {max(ratios):.2f})",
    ]
    return "\n".join(lines)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--only", default="check,convert")
    args = parser.parse_args(argv)
    OUT.mkdir(parents=True, exist_ok=True)
    report = []
    if "check" in args.only.split(","):
        many.ensure_data("1mb")
        folder = many.DATA / "1mb"
        for path in many.paths_of("1mb"):
            warm(Path(path))
        ways = {
            "lumdex check FOLDER": [str(LUMDEX), "check", str(folder)],
            "read_many in Python": [sys.executable, "-c", READ_MANY, str(folder)],
        }
        report.append(compare("check, 500 files of 1 MB", ways, args.rounds, []))
    if "convert" in args.only.split(","):
        source = arrow.FILES[40]
        arrow.make_file(40, source)
        warm(source)
        out_cli, out_py = OUT / "cli.parquet", OUT / "python.parquet"
        ways = {
            "lumdex convert FILE -o OUT.parquet": [
                str(LUMDEX), "convert", str(source), "-o", str(out_cli)
            ],
            "read + pyarrow write_table": [
                sys.executable, "-c", READ_AND_WRITE, str(source), str(out_py)
            ],
        }  # fmt: skip
        report.append(compare("convert, 300 MB to Parquet", ways, args.rounds, [out_cli, out_py]))
    print("\n\n".join(report))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
