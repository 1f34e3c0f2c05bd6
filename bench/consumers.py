#!/usr/bin/env python3.13
"""xarray and Dask DataFrames over plots.

    taskset -c 0-9 .venv/bin/python bench/consumers.py [--parts xarray,frame] [--rounds N]

xarray: Plot.to_xarray() on 300 MB files of 1,000 parameters (widths 12 and 15, made once by
tools/gen_plot.py in bench/data/), the plot read before the clock; every variable checked to
share its column's memory. frame: lumdex_arrays.dask.read_dataframe(paths).compute() over the
500 files of about 1 MB (40 parameters, width 12; copies of one, in bench/data/frame/) on a LocalCluster of 4 worker
processes (one thread each, started before the clock), against read_many(paths, workers=4);
beside them the cluster's floors: dask_floor_4 the same frame's compute() with each partition
made without reading (zeros of the same size and layout), dask_tasks_4 a task a file sending
back an int (client.map and gather); _warm after a first compute() before the clock, _direct
with a client that fetches the result from the worker rather than through the scheduler.
Each way runs in a fresh process, interleaved with the others round by round; the medians and
the ratios within each round are printed, the raw measurements go to bench/out/consumers-*.json.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

from run import interleaved, log, warm  # bench/run.py, beside this file

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent
DATA = BENCH / "data"
OUT = BENCH / "out"
WIDE = {12: DATA / "wide1000_300mb_w12.plt", 15: DATA / "wide1000_300mb_w15.plt"}
CALLS = 20  # to_xarray calls a child times, each on the same plot


def ensure_wide() -> None:
    sys.path.insert(0, str(ROOT / "tools"))
    import gen_plot

    DATA.mkdir(parents=True, exist_ok=True)
    for width, path in WIDE.items():
        if not path.exists():
            steps = gen_plot.steps_for_size(1000, width, 300_000_000, width, False)
            log(f"generating {path.name}: 1000 params, {steps} steps")
            tmp = path.with_suffix(".tmp")
            gen_plot.write_plot(tmp, 1000, steps, width, seed=width)
            tmp.replace(path)


def many_paths() -> list[str]:
    # One frame takes files with the same parameters, as a study's runs are: one generated
    # file, copied (not linked, so each copy is a file of its own in the page cache).
    folder = DATA / "frame"
    paths = [folder / f"run{k:03d}.plt" for k in range(500)]
    if not all(path.exists() for path in paths):
        sys.path.insert(0, str(ROOT / "tools"))
        import gen_plot

        folder.mkdir(parents=True, exist_ok=True)
        first = folder / "first.tmp"
        gen_plot.write_plot(
            first, 40, gen_plot.steps_for_size(40, 12, 1_000_000, 1, False), 12, seed=1
        )
        for path in paths:
            shutil.copyfile(first, path)
        first.unlink()
    return [str(path) for path in paths]


def run_way(way: str) -> dict:
    if way.startswith("to_xarray_"):
        import lumdex_arrays
        import numpy as np
        import xarray  # noqa: F401  (imported before the clock)

        plot = lumdex_arrays.read(WIDE[int(way.removeprefix("to_xarray_w"))])
        times = []
        for _ in range(CALLS):
            start = time.perf_counter()
            ds = plot.to_xarray()
            times.append(time.perf_counter() - start)
        assert all(np.shares_memory(ds[name].values, plot[name]) for name in plot.names)
        return {
            "seconds": statistics.median(times),
            "min": min(times),
            "max": max(times),
            "variables": len(ds.variables),
        }
    paths = many_paths()
    if way == "read_many_4":
        import lumdex_arrays

        start = time.perf_counter()
        kept = lumdex_arrays.read_many(paths, workers=4)
        assert len(kept) == len(paths)
        return {"seconds": time.perf_counter() - start}
    import lumdex_arrays.dask
    from dask.distributed import Client, LocalCluster

    # dask_frame_4 is the target's way; the others tell where its time goes. _warm: a first
    # compute() before the clock, of the frame over the files in reverse order (the workers'
    # imports and connections made); _direct: a client that fetches results from the
    # workers, not through the scheduler.
    kind = way.removesuffix("_warm").removesuffix("_direct")
    with (
        LocalCluster(
            n_workers=4, threads_per_worker=1, processes=True, dashboard_address=None
        ) as local,
        Client(local, direct_to_workers=True if way.endswith("_direct") else None) as client,
    ):
        client.wait_for_workers(4)
        if kind == "dask_tasks_4":
            # The floor of the scheduling alone: a task a file, each sending back an int.
            start = time.perf_counter()
            counts = client.gather(client.map(len, paths))
            seconds = time.perf_counter() - start
            assert len(counts) == len(paths)
            return {"seconds": seconds}
        if kind == "dask_floor_4":
            # The floor of the frame: the same partitions and compute(), each partition of the
            # same size and layout made without reading its file.
            names = lumdex_arrays.info(paths[0]).names
            rows = lumdex_arrays.info(paths[0]).n_timesteps

            def make(runs: list[str]):
                return floor_frame(runs, names, rows)
        else:

            def make(runs: list[str]):
                return lumdex_arrays.dask.read_dataframe(runs)

        if way.endswith("_warm"):
            # Other keys, so that nothing computed before is reused.
            make(paths[::-1]).compute()
        start = time.perf_counter()
        frame = make(paths).compute()
        seconds = time.perf_counter() - start
        assert frame["run"].nunique() == len(paths)
    return {"seconds": seconds, "rows": len(frame)}


def floor_frame(paths: list[str], names: tuple[str, ...], rows: int):
    import dask
    import dask.dataframe as dd

    meta = floor_partition(paths[0], names, 0)
    with dask.config.set({"dataframe.convert-string": False}):
        return dd.from_map(
            floor_partition, paths, names=names, rows=rows, meta=meta, enforce_metadata=False
        )


def floor_partition(run: str, names: tuple[str, ...], rows: int):
    import numpy as np
    import pandas as pd

    frame = pd.DataFrame(np.zeros((len(names), rows), np.float32).T, columns=names, copy=False)
    codes = np.zeros(rows, np.int8)
    frame.insert(0, "run", pd.Categorical.from_codes(codes, categories=[run]))
    return frame


def child(way: str) -> dict:
    load = os.getloadavg()[0]
    done = subprocess.run(
        [sys.executable, __file__, "--child", way], capture_output=True, text=True, cwd=BENCH
    )
    if done.returncode != 0:
        raise RuntimeError(f"{way} failed:\n{done.stderr[-3000:]}")
    x = json.loads(done.stdout.strip().splitlines()[-1])
    x.update(way=way, load_before=load)
    return x


def report(name: str, runs: dict[str, list[dict]], ratios: list[tuple[str, str]]) -> str:
    lines = [
        f"**{name}**: {len(next(iter(runs.values())))} rounds",
        "",
        "| way | median ms | range ms |",
        "|---|---:|---:|",
    ]
    for way, xs in runs.items():
        s = [1000 * x["seconds"] for x in xs]
        lines.append(f"| {way} | {statistics.median(s):.2f} | {min(s):.2f}–{max(s):.2f} |")
    lines.append("")
    for a, b in ratios:
        r = [x["seconds"] / y["seconds"] for x, y in zip(runs[a], runs[b])]
        lines.append(
            f"- {a} / {b}, within each round: {', '.join(f'{v:.2f}' for v in r)} "
            f"(median {statistics.median(r):.2f})"
        )
    loads = [x["load_before"] for xs in runs.values() for x in xs]
    lines.append(f"- load average before the ways: {min(loads):.1f} to {max(loads):.1f}")
    return "\n".join(lines) + "\n"


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[1])
    ap.add_argument("--parts", default="xarray,frame")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--child", metavar="WAY", help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.child:
        print(json.dumps(run_way(args.child)))
        return 0
    OUT.mkdir(parents=True, exist_ok=True)
    raw: list[dict] = []
    text = []
    parts = args.parts.split(",")
    if "xarray" in parts:
        ensure_wide()
        for path in WIDE.values():
            warm(Path(path))
        runs = interleaved("xarray", ["to_xarray_w12", "to_xarray_w15"], args.rounds, child)
        text.append(
            report(
                f"to_xarray, 300 MB, 1,000 parameters (median of {CALLS} calls a round)", runs, []
            )
        )
        raw.extend(x for xs in runs.values() for x in xs)
    if "frame" in parts:
        for path in many_paths():
            warm(Path(path))
        ways = ["read_many_4", "dask_frame_4", "dask_floor_4", "dask_tasks_4"]
        ways += ["dask_frame_4_warm", "dask_floor_4_warm", "dask_frame_4_direct"]
        runs = interleaved("frame", ways, args.rounds, child)
        ratios = [("dask_frame_4", "read_many_4"), ("dask_floor_4", "read_many_4")]
        ratios += [("dask_tasks_4", "read_many_4"), ("dask_frame_4", "dask_floor_4")]
        ratios += [("dask_frame_4_warm", "dask_floor_4_warm")]
        text.append(report("500 files of about 1 MB", runs, ratios))
        raw.extend(x for xs in runs.values() for x in xs)
    (OUT / f"consumers-{time.strftime('%Y%m%d-%H%M%S')}.json").write_text(json.dumps(raw, indent=1))
    print("\n".join(text))
    return 0


if __name__ == "__main__":
    sys.exit(main())
