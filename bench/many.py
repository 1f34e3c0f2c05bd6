#!/usr/bin/env python3.13
"""Many files: lumdex_arrays.read_many against the ways a user would read them otherwise.

    taskset -c 0-9 .venv/bin/python bench/many.py [--sets 1mb,50mb] [--rounds N] [--ways a,b]

Makes two sets of plot files in bench/data/many/ (once): 500 files of about 1 MB and 50 of
about 50 MB (40 parameters, width 12, tools/gen_plot.py, a seed per file), then reads each set
with every way, interleaved (A B C A B C ...) for several rounds, each way in a fresh process,
and prints the medians, the ranges and the ratios within each round. Raw measurements go to
bench/out/many-*.json. The ways:

  serial       a loop of lumdex.native_read_zandro, each result dropped
  read_loop    a loop of lumdex_arrays.read, every Plot kept: what read_many with one worker
               is held to
  pool8        ProcessPoolExecutor(8) of native_read_zandro, each worker returning a float32
               array (the README's worker pattern, a NativePanic's message for a damaged file);
               the pool's start is timed too
  read_many_N  lumdex_arrays.read_many(paths, workers=N), every Plot kept; "all" is
               os.process_cpu_count()
  dask         examples/cluster.py's read_folder on a LocalCluster of 8 worker processes (one
               thread each), started before the clock (its start is reported apart): summaries
               only, and dask_values with the Plots sent back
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

from run import interleaved, log, warm  # bench/run.py, beside this file

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent
DATA = BENCH / "data" / "many"
OUT = BENCH / "out"
SETS = {"1mb": (500, 1), "50mb": (50, 50)}  # files, MB each
WAYS = [
    "serial",
    "read_loop",
    "pool8",
    "read_many_1",
    "read_many_2",
    "read_many_4",
    "read_many_8",
    "read_many_all",
    "dask",
    "dask_values",
]


def paths_of(name: str) -> list[str]:
    return sorted(str(p) for p in (DATA / name).glob("*.plt"))


def ensure_data(name: str) -> None:
    sys.path.insert(0, str(ROOT / "tools"))
    import gen_plot

    count, mb = SETS[name]
    folder = DATA / name
    folder.mkdir(parents=True, exist_ok=True)
    steps = gen_plot.steps_for_size(40, 12, mb * 1_000_000, 0, False)
    for k in range(count):
        path = folder / f"run{k:03d}.plt"
        if not path.exists():
            tmp = path.with_suffix(".tmp")
            gen_plot.write_plot(tmp, 40, steps, 12, seed=1000 * mb + k)
            tmp.replace(path)
    log(f"{name}: {count} files of {steps} steps")


# ---------------------------------------------------------------------- one way, in a child


def as_float32(path: str):
    import lumdex
    import numpy as np

    try:
        first, others = lumdex.native_read_zandro(path, 12)
    except BaseException as error:
        if type(error).__module__ != "native_runtime":
            raise
        return str(error)
    return np.array([first, *others], dtype=np.float32)


def run_way(way: str, name: str) -> dict:
    paths = paths_of(name)
    extra: dict[str, float] = {}
    if way == "serial":
        import lumdex

        start = time.perf_counter()
        for path in paths:
            lumdex.native_read_zandro(path, 12)
    elif way == "read_loop":
        import lumdex_arrays

        start = time.perf_counter()
        kept = [lumdex_arrays.read(path) for path in paths]
        assert len(kept) == len(paths)
    elif way == "pool8":
        import concurrent.futures

        import numpy  # noqa: F401  (imported before the clock, as the workers inherit it)

        start = time.perf_counter()
        with concurrent.futures.ProcessPoolExecutor(8) as pool:
            kept = list(pool.map(as_float32, paths, chunksize=max(1, len(paths) // 64)))
        assert all(not isinstance(k, str) for k in kept)
    elif way.startswith("read_many_"):
        import lumdex_arrays

        count = way.removeprefix("read_many_")
        workers = None if count == "all" else int(count)
        extra["workers"] = workers or os.process_cpu_count() or 1
        start = time.perf_counter()
        kept = lumdex_arrays.read_many(paths, workers=workers)
        assert len(kept) == len(paths)
    else:
        import cluster
        from dask.distributed import Client, LocalCluster

        began = time.perf_counter()
        with (
            LocalCluster(
                n_workers=8, threads_per_worker=1, processes=True, dashboard_address=None
            ) as local,
            Client(local) as client,
        ):
            client.wait_for_workers(8)
            extra["cluster_start"] = time.perf_counter() - began
            start = time.perf_counter()
            table, values = cluster.read_folder(
                client, DATA / name, keep_values=way == "dask_values"
            )
            seconds = time.perf_counter() - start
            assert table["error"].isna().all() and len(table) == len(paths)
        return {"seconds": seconds, **extra}
    return {"seconds": time.perf_counter() - start, **extra}


# ---------------------------------------------------------------------- the rounds


def child(way: str, name: str) -> dict:
    env = {**os.environ, "PYTHONPATH": str(ROOT / "examples")}
    load = os.getloadavg()[0]
    done = subprocess.run(
        [sys.executable, __file__, "--child", way, name], capture_output=True, text=True, env=env
    )
    if done.returncode != 0:
        raise RuntimeError(f"{way} on {name} failed:\n{done.stderr[-3000:]}")
    x = json.loads(done.stdout.strip().splitlines()[-1])
    x.update(way=way, set=name, load_before=load)
    return x


def report(name: str, runs: dict[str, list[dict]]) -> str:
    count, mb = SETS[name]
    lines = [
        f"**{name}**: {count} files of about {mb} MB, {len(next(iter(runs.values())))} rounds",
        "",
        "| way | median s | range s | files/s |",
        "|---|---:|---:|---:|",
    ]
    for way, xs in runs.items():
        s = [x["seconds"] for x in xs]
        lines.append(
            f"| {way} | {statistics.median(s):.3f} | {min(s):.3f}–{max(s):.3f} | "
            f"{count / statistics.median(s):.0f} |"
        )
    lines.append("")

    def per_round(a: str, b: str) -> str:
        if a not in runs or b not in runs:
            return ""
        r = [x["seconds"] / y["seconds"] for x, y in zip(runs[a], runs[b])]
        return (
            f"- {a} / {b}, within each round: {', '.join(f'{v:.2f}' for v in r)} "
            f"(median {statistics.median(r):.2f})"
        )

    for a, b in [
        ("read_many_1", "read_loop"),
        ("read_many_1", "read_many_8"),
        ("read_many_1", "read_many_all"),
        ("pool8", "read_many_8"),
        ("serial", "read_many_8"),
        ("dask", "read_many_8"),
        ("dask_values", "read_many_8"),
    ]:
        if line := per_round(a, b):
            lines.append(line)
    for way in ("dask", "dask_values"):
        if way in runs:
            starts = [x["cluster_start"] for x in runs[way]]
            lines.append(
                f"- {way}: the LocalCluster's start (not timed above) "
                f"{min(starts):.2f}–{max(starts):.2f} s"
            )
    loads = [x["load_before"] for xs in runs.values() for x in xs]
    lines.append(f"- load average before the ways: {min(loads):.1f} to {max(loads):.1f}")
    return "\n".join(lines) + "\n"


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[1])
    ap.add_argument("--sets", default="1mb,50mb")
    ap.add_argument("--ways", default=",".join(WAYS))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--child", nargs=2, metavar=("WAY", "SET"), help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.child:
        print(json.dumps(run_way(*args.child)))
        return 0
    ways = [w for w in args.ways.split(",") if w]
    unknown = set(ways) - set(WAYS)
    if unknown:
        ap.error(f"unknown ways: {', '.join(sorted(unknown))}")
    log(f"cores: {sorted(os.sched_getaffinity(0))}")
    OUT.mkdir(parents=True, exist_ok=True)
    raw: list[dict] = []
    text = []
    for name in args.sets.split(","):
        ensure_data(name)
        for path in paths_of(name):
            warm(path)
        runs = interleaved(name, ways, args.rounds, lambda way: child(way, name))
        raw.extend(x for xs in runs.values() for x in xs)
        text.append(report(name, runs))
        log(text[-1])
    (OUT / f"many-{time.strftime('%Y%m%d-%H%M%S')}.json").write_text(json.dumps(raw, indent=1))
    print("\n".join(text))
    return 0


if __name__ == "__main__":
    sys.exit(main())
