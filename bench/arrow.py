#!/usr/bin/env python3.13
"""A Plot handed to the analyst's tools: pyarrow.table(plot), polars.DataFrame(plot) and
plot.to_arrow(), and what the NumPy columns cost the read itself.

    .venv/bin/python bench/arrow.py [--rounds N] [--files 40,1000] [--old-python PATH]

Makes 300 MB plot files of 40 and 1,000 parameters in bench/data/ (once). The conversions
are timed in one process over one read plot, interleaved (A B C A B C ...) for N rounds;
each is checked first to share the columns' memory (its buffer addresses are the columns').
With --old-python (an interpreter with an earlier build of lumdex installed, and NumPy), the
read's time and peak memory are measured in fresh processes, this build and that one
interleaved, NumPy imported in both and --settle seconds given to its start-up threads.
Medians, with the range; the machine may be shared.
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import statistics
import subprocess
import sys
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent
DATA = BENCH / "data"
FILES = {40: DATA / "arrow_300mb_40p.plt", 1000: DATA / "arrow_300mb_1000p.plt"}


def make_file(params: int, path: Path) -> None:
    if path.exists():
        return
    DATA.mkdir(exist_ok=True)
    subprocess.run(
        [
            sys.executable,
            str(ROOT / "tools" / "gen_plot.py"),
            "--params",
            str(params),
            "--target-mb",
            "300",
            "--width",
            "12",
            str(path),
        ],
        check=True,
    )


def conversions() -> dict[str, Callable[[Any], Any]]:
    import polars as pl
    import pyarrow as pa

    return {
        "pa.table(plot)": pa.table,
        "pl.DataFrame(plot)": pl.DataFrame,
        "plot.to_arrow()": lambda plot: plot.to_arrow(),
    }


def shares_memory(plot: Any, result: Any) -> bool:
    addresses = [values.ctypes.data for values in plot.values()]
    if hasattr(result, "num_columns"):  # a pyarrow Table
        got = [result.column(k).chunk(0).buffers()[1].address for k in range(result.num_columns)]
    else:  # a polars DataFrame, whose to_numpy is a view where it can be
        got = [result[name].to_numpy().ctypes.data for name in plot.names]
    return got == addresses


def time_conversions(path: Path, rounds: int) -> dict[str, list[float]]:
    import lumdex_arrays

    plot = lumdex_arrays.read(path)
    ways = conversions()
    for way in ways:
        if not shares_memory(plot, ways[way](plot)):
            raise SystemExit(f"{way} copied the columns of {path}")
    times: dict[str, list[float]] = {way: [] for way in ways}
    for _ in range(rounds):
        for way, convert in ways.items():
            gc.collect()
            start = time.perf_counter()
            result = convert(plot)
            times[way].append(time.perf_counter() - start)
            del result
    return times


def _status_kb(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def child_read(path: str, settle: float) -> None:
    """One read in this fresh process, NumPy imported first in either build; prints JSON."""
    import lumdex_arrays
    import numpy  # noqa: F401

    # NumPy's BLAS threads spin for a moment after the import: `settle` waits that out.
    time.sleep(settle)
    gc.collect()
    rss_before = _status_kb("VmRSS")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets the high-water mark to the current resident size
    start = time.perf_counter()
    plot = lumdex_arrays.read(path)
    seconds = time.perf_counter() - start
    print(
        json.dumps(
            {
                "seconds": seconds,
                "peak_rss": _status_kb("VmHWM") * 1024,
                "rss_before": rss_before * 1024,
                "values": plot.n_parameters,
            }
        )
    )
    os._exit(0)


def measure_read(python: str, path: Path, settle: float) -> dict[str, Any]:
    out = subprocess.run(
        [python, __file__, "--child", str(path), "--settle", str(settle)],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    return json.loads(out.splitlines()[-1])


def summary(xs: list[float], scale: float, unit: str) -> str:
    return (
        f"{statistics.median(xs) * scale:.2f} {unit} ({min(xs) * scale:.2f}–{max(xs) * scale:.2f})"
    )


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--files", default="40,1000")
    parser.add_argument("--old-python", help="an interpreter with an earlier build installed")
    parser.add_argument("--read-rounds", type=int, default=5)
    parser.add_argument(
        "--settle",
        type=float,
        default=0.5,
        help="seconds between the imports and the read (0: right after)",
    )
    parser.add_argument("--child", help=argparse.SUPPRESS)
    options = parser.parse_args(argv)
    if options.child:
        child_read(options.child, options.settle)
    print(f"load average before: {os.getloadavg()[0]:.1f}")
    for params in (int(p) for p in options.files.split(",")):
        path = FILES[params]
        make_file(params, path)
        print(f"\n{path.name}: {path.stat().st_size / 1e6:.0f} MB, {params} parameters")
        for way, xs in time_conversions(path, options.rounds).items():
            print(f"  {way:<20} {summary(xs, 1e3, 'ms')} over {len(xs)} rounds")
        if options.old_python:
            runs: dict[str, list[dict[str, Any]]] = {"this build": [], "earlier build": []}
            for _ in range(options.read_rounds):
                runs["this build"].append(measure_read(sys.executable, path, options.settle))
                runs["earlier build"].append(measure_read(options.old_python, path, options.settle))
            for build, got in runs.items():
                seconds = [r["seconds"] for r in got]
                peaks = [r["peak_rss"] - r["rss_before"] for r in got]
                print(
                    f"  read, {build:<14} {summary(seconds, 1e3, 'ms')}, peak above the start "
                    f"{summary(peaks, 1e-6, 'MB')} over {len(got)} runs"
                )
    print(f"\nload average after: {os.getloadavg()[0]:.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
