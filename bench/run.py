#!/usr/bin/env python3.13
"""lumdex against the readers a user would write instead, and against the floor.

    .venv/bin/python bench/run.py [--sizes 1,50,300] [--rounds N] [--readers a,b]
                                  [--check] [--native] [--no-run]

Makes the plot files in bench/data/ (once), then reads each file with every
reader, interleaved (A B C A B C ...) for several rounds, each read in a fresh
process, and prints the medians.  The tables also go to bench/out/latest.md,
the raw measurements to bench/out/runs-*.json.

--check    compares every peer's values bit for bit with lumdex's, and
           lumdex's with the exact oracle (tools/plot_ref.py) on the 1 MB files.
--native   builds and runs the micro-benchmark of the reader's primitives.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent
DATA = BENCH / "data"
OUT = BENCH / "out"
sys.path.insert(0, str(ROOT / "tools"))

MB = 1e6
# Readers in the order of every round.
THREADED = ["arrays_t1", "arrays_t2", "arrays_t4", "arrays_t8", "arrays_tall"]
ORDER = [
    "lumdex",
    "floor",
    "numpy_digits",
    "numpy_astype",
    "pure_python",
    "pandas_fwf",
    "arrays",
    "native_read",
    "arrays_numpy",
    "arrays_pandas",
    *THREADED,
    "bytes_once",
    "pread_t1",
    "pread_t8",
]
# lumdex_arrays.read (threads=None), the native read alone (bench/native/read_file.cpp: the
# whole file into native columns in one thread, no Python objects), the read with to_numpy() or
# to_pandas() after it, the read in 1, 2, 4, 8 and all threads (one for each core the process
# may use), the file's bytes read once, 1 MiB at a time, and one pass of pread over them in 1 and
# in 8 threads (contiguous shares).
ARRAY_READERS = {"arrays", "native_read", "arrays_numpy", "arrays_pandas", *THREADED}
THREADS = {
    "arrays_t1": 1,
    "arrays_t2": 2,
    "arrays_t4": 4,
    "arrays_t8": 8,
    "arrays_tall": os.process_cpu_count() or 1,
}


@dataclass(frozen=True)
class Dataset:
    name: str
    width: int
    params: int
    mb: int
    crlf: bool = False
    seed: int = 0

    @property
    def path(self) -> Path:
        return DATA / f"{self.name}.plt"

    @property
    def parsed(self) -> Path:
        return DATA / f"{self.name}.f32.npy"


DATASETS = [
    Dataset("w12_p40_1mb", 12, 40, 1, seed=11),
    Dataset("w15_p40_1mb", 15, 40, 1, seed=12),
    Dataset("w12_p40_50mb", 12, 40, 50, seed=21),
    Dataset("w15_p40_50mb", 15, 40, 50, seed=22),
    Dataset("w12_p40_50mb_crlf", 12, 40, 50, crlf=True, seed=23),
    Dataset("w15_p400_50mb", 15, 400, 50, seed=24),
    Dataset("w12_p3_50mb", 12, 3, 50, seed=25),
    # For the default thread count: the sizes around where threads start to pay.
    Dataset("w12_p40_2mb", 12, 40, 2, seed=41),
    Dataset("w12_p40_4mb", 12, 40, 4, seed=42),
    Dataset("w12_p40_6mb", 12, 40, 6, seed=47),
    Dataset("w12_p40_8mb", 12, 40, 8, seed=43),
    Dataset("w12_p40_12mb", 12, 40, 12, seed=48),
    Dataset("w12_p40_16mb", 12, 40, 16, seed=44),
    Dataset("w12_p40_32mb", 12, 40, 32, seed=49),
    Dataset("w15_p1000_4mb", 15, 1000, 4, seed=45),
    Dataset("w15_p1000_8mb", 15, 1000, 8, seed=50),
    Dataset("w15_p1000_16mb", 15, 1000, 16, seed=46),
    Dataset("w12_p40_300mb", 12, 40, 300, seed=31),
    Dataset("w15_p40_300mb", 15, 40, 300, seed=32),
    Dataset("w12_p1000_300mb", 12, 1000, 300, seed=33),
    Dataset("w15_p1000_300mb", 15, 1000, 300, seed=34),
]


def log(*args) -> None:
    print(*args, file=sys.stderr, flush=True)


def ensure_data(datasets: list[Dataset]) -> None:
    import gen_plot

    DATA.mkdir(parents=True, exist_ok=True)
    for d in datasets:
        if not d.path.exists():
            steps = gen_plot.steps_for_size(d.params, d.width, int(d.mb * MB), d.seed, d.crlf)
            log(f"generating {d.path.name}: {d.params} params, {steps} steps")
            tmp = d.path.with_suffix(".tmp")
            gen_plot.write_plot(tmp, d.params, steps, d.width, d.seed, d.crlf)
            tmp.replace(d.path)
        if not d.parsed.exists() or d.parsed.stat().st_mtime < d.path.stat().st_mtime:
            # The floor starts from values already parsed: lumdex's, as binary32.
            code = (
                "import sys, numpy as np, lumdex\n"
                "first, others = lumdex.native_read_zandro(sys.argv[1], int(sys.argv[2]))\n"
                "np.save(sys.argv[3], np.array([first, *others], dtype=np.float32))\n"
            )
            subprocess.run(
                [sys.executable, "-c", code, str(d.path), str(d.width), str(d.parsed)], check=True
            )


def warm(path: Path) -> None:
    # The page cache holds the file from here on, for every reader alike.
    with open(path, "rb", buffering=0) as f:
        buffer = bytearray(1 << 20)
        while f.readinto(buffer):
            pass


# Other builds of lumdex to run beside the installed one, as readers "lumdex@NAME".
BUILDS: dict[str, str] = {}


def native_tool(target: str) -> Path:
    """A native program of the benchmark, built (once) in build/bench."""
    build = ROOT / "build" / "bench"
    env = {**os.environ, "PATH": f"{Path(sys.executable).parent}:{os.environ['PATH']}"}
    subprocess.run(
        [
            "cmake",
            "-S",
            str(ROOT),
            "-B",
            str(build),
            "-G",
            "Ninja",
            "-DCMAKE_BUILD_TYPE=Release",
            "-DLUMDEX_BENCH=ON",
            "-DLUMDEX_PYTHON_MODULE=OFF",
        ],
        check=True,
        env=env,
        stdout=subprocess.DEVNULL,
    )
    subprocess.run(
        ["cmake", "--build", str(build), "--target", target],
        check=True,
        env=env,
        stdout=subprocess.DEVNULL,
    )
    return build / target


def run_child(reader: str, d: Dataset) -> dict:
    name, _, build = reader.partition("@")
    args = [sys.executable, str(BENCH / "child.py"), name, str(d.path), str(d.width)]
    if reader == "native_read":
        args = [str(native_tool("lumdex_bench_read")), str(d.path), str(d.width)]
    if reader == "floor":
        args.append(str(d.parsed))
    env = dict(os.environ)
    if build:
        env["PYTHONPATH"] = BUILDS[build]
    done = subprocess.run(args, capture_output=True, text=True, env=env)
    if done.returncode != 0:
        raise RuntimeError(f"{reader} on {d.name} failed:\n{done.stderr}")
    x = json.loads(done.stdout.strip().splitlines()[-1])
    x["reader"] = reader
    return x


def summarise(d: Dataset, runs: dict[str, list[dict]]) -> list[dict]:
    size = d.path.stat().st_size
    rows = []
    medians = {r: statistics.median(x["seconds"] for x in runs[r]) for r in runs}
    for reader, xs in runs.items():
        t = medians[reader]
        values = xs[0]["values"]
        rows.append(
            {
                "reader": reader,
                "seconds": t,
                "cpu_seconds": statistics.median(x["cpu_seconds"] for x in xs),
                "faults": statistics.median(x.get("faults", 0) for x in xs),
                "sys_seconds": statistics.median(x.get("sys_seconds", 0.0) for x in xs),
                "spread": (min(x["seconds"] for x in xs), max(x["seconds"] for x in xs)),
                "mb_per_s": size / MB / t,
                "mvalues_per_s": values / 1e6 / t,
                "vs_lumdex": t / medians["lumdex"] if "lumdex" in medians else None,
                "vs_floor": t / medians["floor"] if "floor" in medians else None,
                # The same ratio taken within each round, against drift between rounds.
                "paired_vs_floor": [x["seconds"] / f["seconds"] for x, f in zip(xs, runs["floor"])]
                if "floor" in runs
                else [],
                # The call's own growth, worst round.
                "peak_growth": max(x["peak_rss"] - x["rss_before"] for x in xs),
                "peak_rss": max(x["peak_rss"] for x in xs),
                "result_bytes": xs[0]["result_bytes"],
                "result_getsizeof": xs[0]["result_getsizeof"],
                "values": values,
                "rounds": len(xs),
            }
        )
    return rows


def table(d: Dataset, rows: list[dict]) -> str:
    size = d.path.stat().st_size
    values = rows[0]["values"]
    result = rows[0]["result_bytes"]
    head = (
        f"**{d.name}**: {size / MB:.1f} MB, width {d.width}, {d.params} parameters, "
        f"{'CRLF' if d.crlf else 'LF'}, {values:,} values; result {result / MB:.1f} MB "
        f"({rows[0]['result_getsizeof'] / MB:.1f} MB by sys.getsizeof); "
        f"{rows[0]['rounds']} rounds\n\n"
    )
    lines = [
        "| reader | median s | range s | CPU s | MB/s | Mvalues/s | × lumdex | × floor "
        "| peak RSS growth MB | growth / its result |",
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for r in rows:
        vs_l = f"{r['vs_lumdex']:.2f}" if r["vs_lumdex"] is not None else "–"
        vs_f = f"{r['vs_floor']:.2f}" if r["vs_floor"] is not None else "–"
        lines.append(
            f"| {r['reader']} | {r['seconds']:.3f} | {r['spread'][0]:.3f}–{r['spread'][1]:.3f} | "
            f"{r['cpu_seconds']:.3f} | {r['mb_per_s']:.1f} | "
            f"{r['mvalues_per_s']:.2f} | {vs_l} | {vs_f} | {r['peak_growth'] / MB:.1f} | "
            f"{r['peak_growth'] / r['result_bytes']:.2f} |"
            if r["result_bytes"]
            else "– |"
        )
    return head + "\n".join(lines) + "\n"


TARGETS = [
    # (reader, lumdex must be at least this many times faster)
    ("numpy_digits", 1.5),
    ("numpy_astype", 1.5),
    ("pure_python", 7.0),
    ("pandas_fwf", 25.0),
]


def targets(d: Dataset, rows: list[dict], runs_of: dict[str, list[dict]]) -> str:
    by = {r["reader"]: r for r in rows}
    if "lumdex" not in by:
        return ""
    out = []
    lx = by["lumdex"]
    if "floor" in by:
        ok = lx["vs_floor"] <= 1.3
        paired = lx["paired_vs_floor"]
        out.append(
            f"- lumdex / floor = {lx['vs_floor']:.2f} (target ≤ 1.30): "
            f"{'met' if ok else 'NOT met'}; within each round "
            f"{min(paired):.2f} to {max(paired):.2f}, median "
            f"{statistics.median(paired):.2f}"
        )
    for peer, factor in TARGETS:
        if peer in by:
            ratio = by[peer]["seconds"] / lx["seconds"]
            out.append(
                f"- {peer} / lumdex = {ratio:.2f} (target ≥ {factor}): "
                f"{'met' if ratio >= factor else 'NOT met'}"
            )
    limit = 1.2 * lx["result_bytes"] + 16 * MB
    out.append(
        f"- lumdex peak RSS growth {lx['peak_growth'] / MB:.1f} MB, limit 1.2 × result "
        f"+ 16 MB = {limit / MB:.1f} MB: "
        f"{'met' if lx['peak_growth'] <= limit else 'NOT met'}"
    )
    if "arrays" in by:
        ax = by["arrays"]
        ratio = lx["seconds"] / ax["seconds"]
        out.append(
            f"- lumdex / arrays = {ratio:.2f} (target ≥ 3.5): "
            f"{'met' if ratio >= 3.5 else 'NOT met'}"
        )
        # The native read runs in one thread: so must the read it is held to.
        one = "arrays_t1" if "arrays_t1" in by else "arrays"
        if "native_read" in by:
            ratio = by[one]["seconds"] / by["native_read"]["seconds"]
            paired = per_round(runs_of, one, "native_read")
            out.append(
                f"- {one} / native read = {ratio:.2f} (target ≤ 1.15): "
                f"{'met' if ratio <= 1.15 else 'NOT met'}; within each round "
                f"{min(paired):.2f} to {max(paired):.2f}"
            )
        limit = 4 * ax["values"] + 64 * 2**20
        out.append(
            f"- arrays peak RSS growth {ax['peak_growth'] / MB:.1f} MB, limit 4 bytes a "
            f"value + 64 MiB = {limit / MB:.1f} MB: "
            f"{'met' if ax['peak_growth'] <= limit else 'NOT met'}"
        )
        for conversion in ("arrays_numpy", "arrays_pandas"):
            if conversion in by:
                out.append(
                    f"- {conversion}: {by[conversion]['seconds']:.3f} s, the conversion "
                    f"{by[conversion]['seconds'] - ax['seconds']:+.3f} s after the read"
                )
    return "\n".join(out) + "\n"


def per_round(runs_of: dict[str, list[dict]], a: str, b: str) -> list[float]:
    """a's time over b's, round by round."""
    return [x["seconds"] / y["seconds"] for x, y in zip(runs_of[a], runs_of[b])]


def spread(ratios: list[float]) -> str:
    return f"{statistics.median(ratios):.2f} ({min(ratios):.2f}–{max(ratios):.2f})"


def threads(rows: list[dict], runs_of: dict[str, list[dict]]) -> str:
    """The scaling table of the read in threads and its targets: at 8 threads at least 6 times
    faster than at 1 in the same round, at most 3 times the 8-thread pread pass, one thread at
    most 2.7 times the one-thread pass, and peak memory at most 4.2 bytes a value + 16 MiB a
    thread."""
    by = {r["reader"]: r for r in rows}
    present = [name for name in THREADED if name in by]
    if not present:
        return ""
    lines = [
        "| threads | median s | range s | CPU s | system s | page faults "
        "| × 1 thread, per round: median (range) | × pread pass, per round "
        "| peak RSS growth MB | limit MB |",
        "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    out = []

    def limit_of(name: str) -> float:
        return 4.2 * by[name]["values"] + 16 * 2**20 * THREADS[name]

    for name in present:
        r = by[name]
        count = THREADS[name]
        faster = spread(per_round(runs_of, "arrays_t1", name)) if "arrays_t1" in by else "–"
        # Held to the pass in one thread at one thread, else to the pass in 8.
        yardstick = "pread_t1" if count == 1 else "pread_t8"
        over = (
            f"{spread(per_round(runs_of, name, yardstick))} ({yardstick})"
            if yardstick in by
            else "–"
        )
        limit = limit_of(name)
        lines.append(
            f"| {count} | {r['seconds']:.3f} | {r['spread'][0]:.3f}–{r['spread'][1]:.3f} "
            f"| {r['cpu_seconds']:.3f} | {r['sys_seconds']:.3f} | {r['faults']:,.0f} "
            f"| {faster} | {over} | {r['peak_growth'] / MB:.1f} | {limit / MB:.1f} |"
        )
        if r["peak_growth"] > limit:
            out.append(
                f"- {name}: peak RSS growth {r['peak_growth'] / MB:.1f} MB over the limit "
                f"{limit / MB:.1f} MB: NOT met"
            )
    for name in ("bytes_once", "pread_t1", "pread_t8"):
        if name in by:
            r = by[name]
            lines.append(
                f"| {name} | {r['seconds']:.3f} | {r['spread'][0]:.3f}–"
                f"{r['spread'][1]:.3f} | {r['cpu_seconds']:.3f} | "
                f"{r['sys_seconds']:.3f} | {r['faults']:,.0f} | | | | |"
            )
    if "arrays_t1" in by and "arrays_t8" in by:
        ratios = per_round(runs_of, "arrays_t1", "arrays_t8")
        ok = statistics.median(ratios) >= 6
        out.append(
            f"- 1 thread / 8 threads, per round: {spread(ratios)} (target ≥ 6): "
            f"{'met' if ok else 'NOT met'}"
        )
    for name, pass_, factor in (("arrays_t8", "pread_t8", 3.0), ("arrays_t1", "pread_t1", 2.7)):
        if name in by and pass_ in by:
            ratios = per_round(runs_of, name, pass_)
            ok = statistics.median(ratios) <= factor
            out.append(
                f"- {name} / {pass_}, per round: {spread(ratios)} (target ≤ {factor}): "
                f"{'met' if ok else 'NOT met'}"
            )
    if "arrays_t8" in by and "bytes_once" in by:
        out.append(
            f"- 8 threads / bytes once, per round: "
            f"{spread(per_round(runs_of, 'arrays_t8', 'bytes_once'))}"
        )
    if all(by[name]["peak_growth"] <= limit_of(name) for name in present):
        out.append(
            "- peak RSS growth within 4.2 bytes a value + 16 MiB a thread at every count: met"
        )
    return "\n".join(lines) + "\n\n" + "\n".join(out) + "\n"


def interleaved(
    name: str, ways: list[str], rounds: int, run: Callable[[str], dict]
) -> dict[str, list[dict]]:
    """Every way once a round, in the same order each round (A B C A B C ...), against drift;
    each measurement keeps its round."""
    runs: dict[str, list[dict]] = {way: [] for way in ways}
    for i in range(rounds):
        for way in ways:
            x = run(way)
            x["round"] = i
            runs[way].append(x)
            log(f"{name} round {i + 1}/{rounds} {way}: {x['seconds']:.3f} s")
    return runs


def benchmark(datasets: list[Dataset], readers: list[str], rounds: int | None) -> str:
    OUT.mkdir(parents=True, exist_ok=True)
    report = []
    raw = []
    for d in datasets:
        warm(d.path)
        n = rounds or (3 if d.mb >= 300 else 5)
        runs = interleaved(d.name, readers, n, lambda reader: run_child(reader, d))
        raw.extend(x for xs in runs.values() for x in xs)
        rows = summarise(d, runs)
        report.append(table(d, rows) + "\n" + targets(d, rows, runs) + "\n" + threads(rows, runs))
        log(report[-1])
    stamp = time.strftime("%Y%m%d-%H%M%S")
    (OUT / f"runs-{stamp}.json").write_text(json.dumps(raw, indent=1))
    text = "\n".join(report)
    (OUT / "latest.md").write_text(text)
    return text


CHECK_CODE = r"""
import json, sys
import numpy as np
sys.path.insert(0, sys.argv[1])
import readers
path, width, names = sys.argv[2], int(sys.argv[3]), sys.argv[4].split(",")
def bits(result):
    if hasattr(result, "to_numpy"):
        result = result.to_numpy()
    if hasattr(result, "dtype"):
        return np.ascontiguousarray(result.T, dtype=np.float32).view(np.uint32)
    first, others = result
    return np.array([first, *others], dtype=np.float32).view(np.uint32)
reference = bits(readers.read_lumdex(path, width))
out = {}
for name in names:
    got = bits(readers.READERS[name](path, width))
    out[name] = int(np.count_nonzero(got != reference)) if got.shape == reference.shape else -1
if sys.argv[5] == "1":
    from plot_ref import parse_plot
    with open(path, "rb") as f:
        _, first, others = parse_plot(f.read(), width)
    oracle = np.array([first, *others], dtype=np.float32).view(np.uint32)
    out["oracle"] = int(np.count_nonzero(oracle != reference))
out["values"] = int(reference.size)
print(json.dumps(out))
"""


def check(datasets: list[Dataset], readers: list[str]) -> str:
    peers = [
        r
        for r in readers
        if r not in ("lumdex", "floor", "native_read", "bytes_once", "pread_t1", "pread_t8")
    ]
    lines = [
        "| file | values | " + " | ".join(peers) + " | lumdex vs exact oracle |",
        "|---|---:|" + "---:|" * (len(peers) + 1),
    ]
    for d in datasets:
        oracle = "1" if d.mb <= 1 else "0"
        done = subprocess.run(
            [
                sys.executable,
                "-c",
                CHECK_CODE,
                str(BENCH),
                str(d.path),
                str(d.width),
                ",".join(peers),
                oracle,
            ],
            capture_output=True,
            text=True,
            check=True,
            env={**os.environ, "PYTHONPATH": str(ROOT / "tools")},
        )
        x = json.loads(done.stdout.strip().splitlines()[-1])
        cells = [f"{x[p]:,}" for p in peers]
        lines.append(
            f"| {d.name} | {x['values']:,} | "
            + " | ".join(cells)
            + " | "
            + (f"{x['oracle']:,}" if "oracle" in x else "–")
            + " |"
        )
        log(lines[-1])
    text = "Values whose binary32 bit pattern differs from lumdex's:\n\n" + "\n".join(lines) + "\n"
    OUT.mkdir(parents=True, exist_ok=True)
    (OUT / "check.md").write_text(text)
    return text


def native(datasets: list[Dataset]) -> str:
    build = ROOT / "build" / "bench"
    env = {**os.environ, "PATH": f"{Path(sys.executable).parent}:{os.environ['PATH']}"}
    subprocess.run(
        [
            "cmake",
            "-S",
            str(ROOT),
            "-B",
            str(build),
            "-G",
            "Ninja",
            "-DCMAKE_BUILD_TYPE=Release",
            "-DLUMDEX_BENCH=ON",
            "-DLUMDEX_PYTHON_MODULE=OFF",
        ],
        check=True,
        env=env,
        stdout=subprocess.DEVNULL,
    )
    subprocess.run(
        ["cmake", "--build", str(build), "--target", "lumdex_bench_primitives"],
        check=True,
        env=env,
        stdout=subprocess.DEVNULL,
    )
    args = [str(build / "lumdex_bench_primitives")]
    for d in datasets:
        args += [str(d.path), str(d.width)]
    done = subprocess.run(args, capture_output=True, text=True, check=True)
    OUT.mkdir(parents=True, exist_ok=True)
    (OUT / "native.txt").write_text(done.stdout)
    return done.stdout


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[1])
    ap.add_argument("--sizes", default="1,50,300", help="file sizes in MB to run (1, 50, 300)")
    ap.add_argument("--files", default="", help="comma-separated dataset names (overrides --sizes)")
    ap.add_argument("--readers", default=",".join(ORDER))
    ap.add_argument(
        "--rounds",
        type=int,
        default=None,
        help="rounds per file (default 5; 3 for the 300 MB files)",
    )
    ap.add_argument("--check", action="store_true", help="compare values with lumdex's")
    ap.add_argument("--native", action="store_true", help="run the native micro-benchmark")
    ap.add_argument("--no-run", action="store_true", help="skip the timed rounds")
    ap.add_argument(
        "--builds",
        default="",
        help="NAME=DIR,... other lumdex builds (a folder holding the module) "
        "to run as readers lumdex@NAME (or any READER@NAME named in "
        "--readers), e.g. to measure a change",
    )
    args = ap.parse_args(argv)

    if args.files:
        wanted = set(args.files.split(","))
        datasets = [d for d in DATASETS if d.name in wanted]
    else:
        sizes = {int(s) for s in args.sizes.split(",")}
        datasets = [d for d in DATASETS if d.mb in sizes]
    readers = [r for r in args.readers.split(",") if r]
    for item in filter(None, args.builds.split(",")):
        name, _, folder = item.partition("=")
        BUILDS[name] = str(Path(folder).resolve())
        # lumdex@NAME unless readers of that build are named (arrays_t8@NAME, ...).
        if not any(r.endswith(f"@{name}") for r in readers):
            readers.insert(readers.index("lumdex") if "lumdex" in readers else 0, f"lumdex@{name}")
    unknown = {r for r in readers if "@" not in r} - set(ORDER)
    if unknown:
        ap.error(f"unknown readers: {', '.join(sorted(unknown))}")
    ensure_data(datasets)
    if not args.no_run:
        print(benchmark(datasets, readers, args.rounds))
    if args.check:
        print(check(datasets, readers))
    if args.native:
        big = [d for d in datasets if d.mb >= 300] or datasets[-1:]
        print(native(big))
    return 0


if __name__ == "__main__":
    sys.exit(main())
