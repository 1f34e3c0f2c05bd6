"""Many threads calling at once, on good files and on every kind of damaged
one: each call gets exactly its own result or its own failure."""

from __future__ import annotations

import random
import threading

import gen_plot
import lumdex
import plot_ref
from leak_workload import build_kinds

THREADS = 16
CALLS_PER_THREAD = 300
SEED = 20240601


def good_files(tmp_path):
    """(path, width) -> expected result, from the strict reader of generated files."""
    files = {}
    for i, (n_params, n_steps, width, crlf) in enumerate(
        [
            (1, 50, 12, False),
            (3, 200, 15, True),
            (11, 40, 12, False),
            (35, 30, 15, False),
            (12, 90, 12, True),
        ]
    ):
        data = gen_plot.plot_bytes(n_params, n_steps, width, seed=i, crlf=crlf)
        path = tmp_path / f"good{i}.plt"
        path.write_bytes(data)
        _, first, others = plot_ref.parse_plot(data, width)
        files[(str(path), width)] = (first, others)
    return files


def test_threads_at_once_get_their_own_outcomes(tmp_path):
    good = good_files(tmp_path)
    kinds, _ = build_kinds(tmp_path)
    damaged = [
        (args, want_type, want)
        for name, (args, want_type, want) in kinds.items()
        if name != "success"
    ]
    start = threading.Barrier(THREADS)
    wrong: list[str] = []

    def work(seed: int):
        rng = random.Random(seed)
        start.wait()
        for _ in range(CALLS_PER_THREAD):
            if rng.random() < 0.5:
                args, expected = rng.choice(list(good.items()))
                try:
                    got = lumdex.native_read_zandro(*args)
                except BaseException as exc:  # noqa: BLE001
                    wrong.append(f"{args}: raised {exc!r}")
                    continue
                if got != (expected[0], expected[1]):
                    wrong.append(f"{args}: wrong values")
            else:
                args, want_type, want = rng.choice(damaged)
                try:
                    lumdex.native_read_zandro(*args)
                except BaseException as exc:  # noqa: BLE001
                    if type(exc) is not want_type or (want is not None and str(exc) != want):
                        wrong.append(f"{args}: {exc!r}, want {want_type.__name__}({want!r})")
                else:
                    wrong.append(f"{args}: returned")

    threads = [threading.Thread(target=work, args=(SEED + t,)) for t in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not wrong, f"{len(wrong)} wrong outcomes (seed {SEED}), first: {wrong[:5]}"
