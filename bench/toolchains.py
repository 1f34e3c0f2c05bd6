#!/usr/bin/env python3.13
"""The module built by g++ against the same module built by Zig's toolchain (the Linux wheels':
clang and a static libc++), on the same files, in the same interpreter.

    .venv/bin/python bench/toolchains.py --build NAME=SITE [--build NAME=SITE ...]
                                         [--rounds N] FILE...

Each SITE is a folder that holds a build of both modules (pip install --target SITE); the first
is the baseline. Every call runs in a fresh process with SITE first on the import path,
interleaved (every build on a file, then the next round), the file in the page cache. Printed:
the median seconds of each call and its ratio to the baseline's median.
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys

CALLS = {
    "native_read_zandro": "lumdex.native_read_zandro(path, width)",
    "arrays.read threads=1": "lumdex_arrays.read(path, width, threads=1)",
    "arrays.read": "lumdex_arrays.read(path, width)",
}

CHILD = """
import sys, time
import lumdex, lumdex_arrays
site, path = sys.argv[1], sys.argv[2]
assert lumdex.__file__.startswith(site + "/"), lumdex.__file__
width = 15 if "w15" in path else 12
started = time.perf_counter()
result = {call}
print(time.perf_counter() - started)
"""


def measure(site: str, path: str, call: str) -> float:
    env = {**os.environ, "PYTHONPATH": site}
    done = subprocess.run(
        [sys.executable, "-c", CHILD.format(call=call), site, path],
        capture_output=True,
        text=True,
        env=env,
        check=True,
    )
    return float(done.stdout)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", action="append", required=True, help="NAME=SITE")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("files", nargs="+")
    args = ap.parse_args()
    builds = dict(b.split("=", 1) for b in args.build)
    for path in args.files:
        with open(path, "rb") as f:  # into the page cache
            while f.read(1 << 24):
                pass
        times = {(b, c): [] for b in builds for c in CALLS}
        for _ in range(args.rounds):
            for call_name, call in CALLS.items():
                for name, site in builds.items():
                    times[name, call_name].append(measure(os.path.abspath(site), path, call))
        print(f"\n{os.path.basename(path)} ({args.rounds} rounds, medians)")
        baseline = next(iter(builds))
        for call_name in CALLS:
            base = statistics.median(times[baseline, call_name])
            cells = []
            for name in builds:
                median = statistics.median(times[name, call_name])
                cells.append(f"{name} {median:.3f} s ({median / base:.2f}x)")
            print(f"  {call_name:22} " + "   ".join(cells))
    return 0


if __name__ == "__main__":
    sys.exit(main())
