#!/usr/bin/env python3.13
"""Windows, chunks and following a growing file, against their bounds:

- `read(timesteps=slice(-k, None))` over the last 1 % of a 300 MB file, at most 0.3 times the
  full read at the same `threads=` (1 and the default);
- `iter_chunks` over a 2 GB file: peak memory (ru_maxrss of a fresh process, less its
  resident size after the import) at most the chunk's values plus 64 MB;
- `follow`: a writer appends a block every 0.2 s; the time from each write to its yield is at
  most `poll` + 10 ms.

    .venv/bin/python bench/windows.py [--rounds N] [--skip-chunks]

Makes its files in bench/data/ (once; delete them after). Medians, with the range; the
machine may be shared.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent
DATA = BENCH / "data"
PARAMS = 40


def make_file(path: Path, megabytes: int) -> None:
    if path.exists():
        return
    DATA.mkdir(exist_ok=True)
    subprocess.run(
        [
            sys.executable,
            str(ROOT / "tools" / "gen_plot.py"),
            "--params",
            str(PARAMS),
            "--target-mb",
            str(megabytes),
            "--width",
            "12",
            str(path),
        ],
        check=True,
    )


def timed(call) -> float:
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def summary(times: list[float]) -> str:
    return (
        f"{statistics.median(times) * 1e3:8.1f} ms ({min(times) * 1e3:.1f} to "
        f"{max(times) * 1e3:.1f})"
    )


def bench_window(rounds: int) -> None:
    import lumdex_arrays

    path = DATA / "windows_300mb_40p.plt"
    make_file(path, 300)
    n = lumdex_arrays.info(path).n_timesteps
    last = slice(-(n // 100), None)
    print(f"window: {path.name}, {n} timesteps, the last {n // 100}")
    for threads in (1, None):
        full: list[float] = []
        window: list[float] = []
        for _ in range(rounds):  # interleaved
            full.append(timed(lambda: lumdex_arrays.read(path, threads=threads)))
            window.append(timed(lambda: lumdex_arrays.read(path, threads=threads, timesteps=last)))
        ratio = statistics.median(window) / statistics.median(full)
        print(
            f"  threads={threads}: full {summary(full)}, window {summary(window)}, "
            f"ratio {ratio:.3f} (bound 0.3: {'met' if ratio <= 0.3 else 'NOT met'})"
        )


CHUNK_CHILD = """
import json, os, resource, sys, lumdex_arrays
# What the process holds once imported (the import's own peak may lie higher).
before = int(open("/proc/self/statm").read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
n = 0
for chunk in lumdex_arrays.iter_chunks(sys.argv[1], int(sys.argv[2])):
    n += chunk.n_timesteps
    del chunk
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
print(json.dumps({"timesteps": n, "before": before, "peak": peak}))
"""


def bench_chunks() -> None:
    path = DATA / "windows_2gb_40p.plt"
    make_file(path, 2000)
    size = 100_000
    chunk_bytes = size * PARAMS * 4
    run = subprocess.run(
        [sys.executable, "-c", CHUNK_CHILD, str(path), str(size)],
        capture_output=True,
        text=True,
        check=True,
    )
    got = json.loads(run.stdout)
    grown = got["peak"] - got["before"]
    bound = chunk_bytes + (64 << 20)
    print(
        f"iter_chunks: {path.name} ({path.stat().st_size / 1e9:.2f} GB, "
        f"{got['timesteps']} timesteps) in chunks of {size}: {chunk_bytes / 2**20:.1f} MiB of "
        f"values a chunk; peak grew {grown / 2**20:.1f} MiB past the import "
        f"(bound {bound / 2**20:.1f} MiB: {'met' if grown <= bound else 'NOT met'})"
    )


WRITER = """
import sys, time
path, blocks, pause = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
head = "H 40\\n" + "".join(f"P{i}\\n" for i in range(40))
block = " STEP\\n" + (" 1.00000E+00" * 10 + "\\n") * 4
with open(path, "w", buffering=1) as f:
    f.write(head)
    f.flush()
    for _ in range(blocks):
        time.sleep(pause)
        print(time.time(), file=sys.stderr, flush=True)
        f.write(block)
        f.flush()
"""


def bench_follow(poll: float = 0.05, blocks: int = 20) -> None:
    import lumdex_arrays

    path = DATA / "windows_follow.plt"
    DATA.mkdir(exist_ok=True)
    path.write_bytes(b"")
    writer = subprocess.Popen(
        [sys.executable, "-c", WRITER, str(path), str(blocks), "0.2"],
        stderr=subprocess.PIPE,
        text=True,
    )
    seen: list[float] = []
    for plot in lumdex_arrays.follow(path, poll=poll):
        seen.extend([time.time()] * plot.n_timesteps)
        if len(seen) >= blocks:
            break
    writer.wait()
    written = [float(line) for line in writer.stderr.read().split()]
    delays = [s - w for s, w in zip(seen, written)]
    worst = max(delays)
    print(
        f"follow: poll {poll * 1e3:.0f} ms, {blocks} blocks: delay {summary(delays)}, bound "
        f"{(poll + 0.01) * 1e3:.0f} ms: {'met' if worst <= poll + 0.01 else 'NOT met'}"
    )
    path.unlink()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--skip-chunks", action="store_true", help="no 2 GB file")
    args = parser.parse_args()
    print(f"{os.cpu_count()} CPUs")
    bench_window(args.rounds)
    if not args.skip_chunks:
        bench_chunks()
    bench_follow()


if __name__ == "__main__":
    main()
