#!/usr/bin/env python3.13
"""Generate synthetic ZANDRO plot files, deterministic from a seed.

Usage:
    python3.13 tools/gen_plot.py OUT --params N (--steps T | --target-mb M)
                                 --width {12,15} [--seed S] [--crlf] [--jobs J]

As a module: ``write_plot(path, n_params, n_steps, width, seed=0, crlf=False)``
writes a file, ``plot_bytes(...)`` (same arguments) returns the bytes of a
small one.  Same arguments and seed always give the same bytes, whatever the
number of worker processes.

Values are written in Fortran-like E format, right-aligned in ``width`` bytes
(6 significant digits for width 12, 9 for width 15).  Neither width has room
for a three-digit exponent at that precision, so every series is built to stay
well inside 1e-99..1e99 (in practice about 1e-30..2e8), or to be exactly zero.
"""

from __future__ import annotations

import argparse
import math
import multiprocessing
import os
import random
import sys
from collections.abc import Iterator

WIDTHS = {12: 5, 15: 8}  # field width -> digits after the point
FIELDS_PER_LINE = 10
# Steps per rendered chunk.  Each chunk has its own random stream, so this
# is part of the output's definition: changing it changes the bytes.
CHUNK_STEPS = 256
# Chunks per write and per worker task: about 1 to 4 MB.
CHUNKS_PER_TASK = 16
NOISE_POOL = 16 * CHUNK_STEPS
POOL_MIN_BYTES = 8_000_000
BLOCK_HEAD = " STEP %8d  T= %10.3E"

_BASES = [
    ("PRESSURE", "PA"),
    ("TEMP", "K"),
    ("FLOW", "KG/S"),
    ("LEVEL", "M"),
    ("POWER", "W"),
    ("VOID", "-"),
    ("QUALITY", "-"),
    ("VELOCITY", "M/S"),
    ("DENSITY", "KG/M3"),
    ("ENTHALPY", "J/KG"),
    ("HEATFLUX", "W/M2"),
    ("REACTIVITY", "-"),
    ("VALVE_POS", "-"),
    ("PUMP_SPEED", "RAD/S"),
    ("MASS", "KG"),
    ("CONC_BORON", "PPM"),
]
_QUALIFIERS = [
    "COOLANT",
    "CLAD",
    "FUEL",
    "STEAM",
    "FEED",
    "CORE",
    "LOOP_A",
    "LOOP_B",
    "PZR",
    "SG",
    "INLET",
    "OUTLET",
]


def parameter_names(n_params: int, rng: random.Random) -> list[tuple[str, str]]:
    """(name, unit) per parameter; parameter 0 is always TIME."""
    names = [("TIME", "S")]
    seen = {"TIME"}
    while len(names) < n_params:
        base, unit = rng.choice(_BASES)
        if rng.random() < 0.4:
            name = f"{base}_{rng.choice(_QUALIFIERS)}"
        else:
            name = f"{base}_{rng.randrange(1, 100):02d}"
        if name in seen:
            # Name space is finite; fall back to a numbered name that is unique.
            name = f"{base}_{len(names):04d}"
        seen.add(name)
        names.append((name, unit))
    return names


def _magnitude(rng: random.Random) -> float:
    return 10.0 ** rng.uniform(-8.0, 8.0)


def _column_makers(n_params: int, n_steps: int, dt: float, rng: random.Random) -> list:
    """Per non-time parameter, a constant or a function (times, noise) -> values.

    ``noise`` holds uniform numbers in [-1, 1); every maker scales them so
    that the column stays smooth with a little jitter.
    """
    t_end = max(n_steps * dt, dt)
    sin, exp = math.sin, math.exp
    makers = []
    for i in range(1, n_params):
        amp = _magnitude(rng)
        if rng.random() < 0.3:
            amp = -amp
        jitter = amp * rng.choice([0.0, 1e-4, 1e-3, 1e-2])
        # Kinds are drawn by weight, but a few columns are forced constant so
        # that even small files have them.
        kind = (
            "const"
            if i % 11 == 5
            else rng.choices(
                ["sine", "offset_sine", "decay", "rise", "ramp", "gated", "noise", "const"],
                weights=[4, 3, 2, 2, 2, 2, 1, 1],
            )[0]
        )
        # Periods and time constants scale with the run, but never drop to a
        # few steps, where a sine would look like noise.
        w = 2.0 * math.pi / max(t_end * rng.uniform(0.05, 1.5), 8.0 * dt)
        ph = rng.uniform(0.0, 2.0 * math.pi)
        tau = max(t_end * rng.uniform(0.02, 0.8), 3.0 * dt)
        if kind == "sine":
            # Zero-mean: crosses zero, so half its values are negative.
            f = lambda t, n, a=amp, w=w, p=ph, j=jitter: [
                a * sin(w * x + p) + j * e for x, e in zip(t, n)
            ]
        elif kind == "offset_sine":
            f = lambda t, n, a=amp, w=w, p=ph, j=jitter: [
                a * (1.0 + 0.2 * sin(w * x + p)) + j * e for x, e in zip(t, n)
            ]
        elif kind == "decay":
            # exp argument capped so the tail stays far above 1e-99.
            f = lambda t, n, a=amp, k=1.0 / tau, j=jitter: [
                a * exp(-min(x * k, 50.0)) * (1.0 + 1e-3 * e) + j * 1e-6 * e for x, e in zip(t, n)
            ]
        elif kind == "rise":
            f = lambda t, n, a=amp, k=1.0 / tau, j=jitter: [
                a * (1.0 - exp(-x * k)) + j * e for x, e in zip(t, n)
            ]
        elif kind == "ramp":
            # Starts below zero and ends above it: a sign change mid-run.
            f = lambda t, n, a=amp, k=1.0 / t_end, j=jitter: [
                a * (x * k - 0.3) + j * e for x, e in zip(t, n)
            ]
        elif kind == "gated":
            # A valve or pump that is off half the time: exact zeros.
            f = lambda t, n, a=abs(amp), w=w, p=ph: [max(0.0, a * sin(w * x + p)) for x in t]
        elif kind == "noise":
            f = lambda t, n, a=amp: [a * e for e in n]
        else:
            # A plain number: the column never changes.
            f = 0.0 if rng.random() < 0.3 else amp
        makers.append(f)
    return makers


class _Plan:
    """Everything about one file except its timestep values.

    Rebuilt from the arguments alone, so worker processes can make their own
    copy instead of receiving unpicklable series functions.
    """

    def __init__(self, n_params: int, n_steps: int, width: int, seed: int, crlf: bool):
        if width not in WIDTHS:
            raise ValueError(f"width must be one of {sorted(WIDTHS)}, not {width}")
        if n_params < 1:
            raise ValueError("n_params must be at least 1")
        if n_steps < 0:
            raise ValueError("n_steps must not be negative")
        self.args = (n_params, n_steps, width, seed, crlf)
        self.n_steps = n_steps
        self.seed = seed
        eol = "\r\n" if crlf else "\n"
        rng = random.Random(seed)

        lines = [
            f"ZANDRO PLOT FILE  run {seed % 10000:04d}  "
            f"FMT E{width}.{WIDTHS[width]}  NPARAM {n_params:4d}"
        ]
        for i, (name, unit) in enumerate(parameter_names(n_params, rng)):
            lines.append(f"{i + 1:5d}  {name:<24s}{unit}")
        self.preamble = eol.join(lines) + eol

        self.dt = rng.choice([0.001, 0.01, 0.05, 0.1, 0.25])
        self.noise = [2.0 * rng.random() - 1.0 for _ in range(NOISE_POOL)]
        columns = _column_makers(n_params, n_steps, self.dt, rng)
        # Constant columns go into the block format as literal text: float
        # formatting is what limits the speed, so it is skipped where it can be.
        field = f"%{width}.{WIDTHS[width]}E"
        fields = [field]  # TIME
        self.makers = []
        for col in columns:
            if callable(col):
                fields.append(field)
                self.makers.append(col)
            else:
                fields.append(field % col)
        value_lines = [
            "".join(fields[j : j + FIELDS_PER_LINE]) for j in range(0, n_params, FIELDS_PER_LINE)
        ]
        self.block_fmt = (BLOCK_HEAD + eol) + eol.join(value_lines) + eol
        # Exact while step numbers fit their 8 columns.
        self.block_bytes = (
            len(BLOCK_HEAD % (0, 0.0)) + n_params * width + (1 + len(value_lines)) * len(eol)
        )

    def n_chunks(self) -> int:
        return -(-self.n_steps // CHUNK_STEPS)

    def render(self, chunk: int) -> str:
        """Text of the blocks in one chunk of CHUNK_STEPS steps."""
        # A random stream per chunk makes chunks independent, so any number
        # of processes gives the same bytes.
        uniform = random.Random(f"{self.seed}:{chunk}").random
        s0 = chunk * CHUNK_STEPS
        steps = range(s0, min(s0 + CHUNK_STEPS, self.n_steps))
        n = len(steps)
        dt = self.dt
        times = [s * dt for s in steps]
        cols = [steps, times, times]
        # Noise as a random window of a fixed pool: drawing every number
        # afresh would cost as much as formatting it.
        pool, span = self.noise, len(self.noise) - n
        for make in self.makers:
            at = int(uniform() * span)
            cols.append(make(times, pool[at : at + n]))
        # One row per block: step, head time, then the non-constant values.
        return "".join(map(self.block_fmt.__mod__, zip(*cols)))


_worker_plan: _Plan | None = None


def _worker_init(args: tuple) -> None:
    global _worker_plan
    _worker_plan = _Plan(*args)


def _worker_render(chunks: range) -> bytes:
    return "".join(map(_worker_plan.render, chunks)).encode("ascii")


def iter_plot(
    n_params: int, n_steps: int, width: int, seed: int = 0, crlf: bool = False
) -> Iterator[str]:
    """Yield the file's text: the preamble, then one chunk of blocks at a time."""
    plan = _Plan(n_params, n_steps, width, seed, crlf)
    yield plan.preamble
    yield from map(plan.render, range(plan.n_chunks()))


def plot_bytes(n_params: int, n_steps: int, width: int, seed: int = 0, crlf: bool = False) -> bytes:
    """The whole file as bytes; meant for small files."""
    return "".join(iter_plot(n_params, n_steps, width, seed, crlf)).encode("ascii")


def default_jobs() -> int:
    # Leave a CPU for the writing process; beyond 8 the gain is small.
    return max(1, min(8, (os.process_cpu_count() or 1) - 1))


def write_plot(
    path,
    n_params: int,
    n_steps: int,
    width: int,
    seed: int = 0,
    crlf: bool = False,
    jobs: int | None = None,
) -> int:
    """Write the file to ``path``; return its size in bytes.

    ``jobs`` processes format the blocks (default: most of the CPUs, for
    files of POOL_MIN_BYTES and more); the bytes do not depend on it.
    """
    plan = _Plan(n_params, n_steps, width, seed, crlf)
    groups = [
        range(i, min(i + CHUNKS_PER_TASK, plan.n_chunks()))
        for i in range(0, plan.n_chunks(), CHUNKS_PER_TASK)
    ]
    if jobs is None:
        # Small files (the usual test fixture) stay in-process: no fork.
        big = n_steps * plan.block_bytes >= POOL_MIN_BYTES
        jobs = default_jobs() if big else 1
    with open(path, "wb") as out:
        size = out.write(plan.preamble.encode("ascii"))
        if jobs <= 1 or len(groups) < 2:
            for group in groups:
                size += out.write("".join(map(plan.render, group)).encode("ascii"))
            return size
        methods = multiprocessing.get_all_start_methods()
        ctx = multiprocessing.get_context("fork" if "fork" in methods else None)
        with ctx.Pool(min(jobs, len(groups)), _worker_init, (plan.args,)) as pool:
            for data in pool.imap(_worker_render, groups):
                size += out.write(data)
    return size


def steps_for_size(
    n_params: int, width: int, target_bytes: int, seed: int = 0, crlf: bool = False
) -> int:
    """Step count whose file is closest to ``target_bytes``."""
    plan = _Plan(n_params, 0, width, seed, crlf)
    return max(0, round((target_bytes - len(plan.preamble)) / plan.block_bytes))


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out", help="output file")
    ap.add_argument("--params", type=int, required=True, help="parameter count, TIME included")
    group = ap.add_mutually_exclusive_group(required=True)
    group.add_argument("--steps", type=int, help="number of timestep blocks")
    group.add_argument(
        "--target-mb", type=float, help="choose the step count for about M MB (10^6 bytes)"
    )
    ap.add_argument("--width", type=int, choices=sorted(WIDTHS), required=True)
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--crlf", action="store_true", help="end lines with CR LF")
    ap.add_argument(
        "--jobs",
        type=int,
        default=None,
        help="worker processes (default: most CPUs; output is the same for any value)",
    )
    args = ap.parse_args(argv)
    if args.params < 1:
        ap.error("--params must be at least 1")
    steps = args.steps
    if steps is None:
        steps = steps_for_size(
            args.params, args.width, int(args.target_mb * 1e6), args.seed, args.crlf
        )
    elif steps < 0:
        ap.error("--steps must not be negative")
    size = write_plot(args.out, args.params, steps, args.width, args.seed, args.crlf, args.jobs)
    print(
        f"{args.out}: {args.params} params, {steps} steps, width {args.width}, {size} bytes",
        file=sys.stderr,
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
