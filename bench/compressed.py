#!/usr/bin/env python3.13
"""A compressed file: lumdex_arrays.read of its .gz against decompressing it and reading the
bytes in one thread, the two one after the other.

    .venv/bin/python bench/compressed.py [--dataset w12_p40_300mb] [--rounds N] [--ways a,b]

Makes the plot file with bench/run.py's datasets and its .gz (gzip level 6) in bench/data/
(once), then times each way, interleaved (A B C A B C ...), each in a fresh process, the files
in the page cache. Raw measurements go to bench/out/compressed-*.json. The ways:

  gunzip     gzip.open(gz).read(): the decompression alone, the bytes kept in memory
  gunzip_1m  gzip.open(gz).read(1 MiB) until the end, each piece dropped: the decompression as
             the stream reader asks for it
  plain_t1   lumdex_arrays.read(plain, threads=1): the bytes read in one thread, from the file
  stream     lumdex_arrays.read(io.BytesIO(bytes)): the same bytes as a file object (loaded
             before the clock)
  arrays_gz  lumdex_arrays.read(gz): decompressed by its suffix and read as a stream
"""

from __future__ import annotations

import argparse
import gzip
import json
import os
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

from run import DATASETS, OUT, ensure_data, interleaved, log, warm  # bench/run.py

WAYS = ["gunzip", "gunzip_1m", "plain_t1", "stream", "arrays_gz"]


def gz_of(plain: Path) -> Path:
    gz = plain.with_name(plain.name + ".gz")
    if not gz.exists():
        log(f"compressing {plain.name}")
        tmp = gz.with_suffix(".tmp")
        with open(plain, "rb") as source, gzip.open(tmp, "wb", compresslevel=6) as target:
            shutil.copyfileobj(source, target, 1 << 20)
        tmp.replace(gz)
    return gz


def run_way(way: str, plain: str) -> dict:
    import io

    import lumdex_arrays

    gz = plain + ".gz"
    data = Path(plain).read_bytes() if way == "stream" else b""
    start = time.perf_counter()
    if way == "gunzip":
        with gzip.open(gz) as f:
            size = len(f.read())
        return {"seconds": time.perf_counter() - start, "bytes": size}
    if way == "gunzip_1m":
        size = 0
        with gzip.open(gz) as f:
            while piece := f.read(1 << 20):
                size += len(piece)
        return {"seconds": time.perf_counter() - start, "bytes": size}
    if way == "plain_t1":
        plot = lumdex_arrays.read(plain, threads=1)
    elif way == "stream":
        plot = lumdex_arrays.read(io.BytesIO(data))
    else:
        plot = lumdex_arrays.read(gz)
    seconds = time.perf_counter() - start
    return {"seconds": seconds, "values": plot.n_timesteps * plot.n_parameters}


def child(way: str, plain: Path) -> dict:
    load = os.getloadavg()[0]
    done = subprocess.run(
        [sys.executable, __file__, "--child", way, str(plain)], capture_output=True, text=True
    )
    if done.returncode != 0:
        raise RuntimeError(f"{way} failed:\n{done.stderr[-3000:]}")
    x = json.loads(done.stdout.strip().splitlines()[-1])
    x.update(way=way, load_before=load)
    return x


def report(name: str, runs: dict[str, list[dict]]) -> str:
    rounds = len(next(iter(runs.values())))
    lines = [
        f"**{name}.gz**, {rounds} rounds",
        "",
        "| way | median s | range s |",
        "|---|---:|---:|",
    ]
    for way, xs in runs.items():
        s = [x["seconds"] for x in xs]
        lines.append(f"| {way} | {statistics.median(s):.3f} | {min(s):.3f}–{max(s):.3f} |")
    lines.append("")
    if {"gunzip", "plain_t1", "arrays_gz"} <= set(runs):
        ratios = [
            g["seconds"] / (u["seconds"] + p["seconds"])
            for g, u, p in zip(runs["arrays_gz"], runs["gunzip"], runs["plain_t1"])
        ]
        median = statistics.median(ratios)
        lines.append(
            "- arrays_gz / (gunzip + plain_t1), within each round: "
            f"{', '.join(f'{r:.2f}' for r in ratios)} (median {median:.2f}; target ≤ 1.2: "
            f"{'met' if median <= 1.2 else 'NOT met'})"
        )
    loads = [x["load_before"] for xs in runs.values() for x in xs]
    lines.append(f"- load average before the ways: {min(loads):.1f} to {max(loads):.1f}")
    return "\n".join(lines) + "\n"


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[1])
    ap.add_argument("--dataset", default="w12_p40_300mb")
    ap.add_argument("--ways", default=",".join(WAYS))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--child", nargs=2, metavar=("WAY", "PLAIN"), help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.child:
        print(json.dumps(run_way(*args.child)))
        return 0
    ways = [w for w in args.ways.split(",") if w]
    unknown = set(ways) - set(WAYS)
    if unknown:
        ap.error(f"unknown ways: {', '.join(sorted(unknown))}")
    (dataset,) = [d for d in DATASETS if d.name == args.dataset]
    ensure_data([dataset])
    gz = gz_of(dataset.path)
    warm(dataset.path)
    warm(gz)
    runs = interleaved(dataset.name, ways, args.rounds, lambda way: child(way, dataset.path))
    OUT.mkdir(parents=True, exist_ok=True)
    raw = [x for xs in runs.values() for x in xs]
    (OUT / f"compressed-{time.strftime('%Y%m%d-%H%M%S')}.json").write_text(
        json.dumps(raw, indent=1)
    )
    print(report(dataset.name, runs))
    return 0


if __name__ == "__main__":
    sys.exit(main())
