#!/usr/bin/env python3.13
"""The decimals next to binary32 midpoints (tests/support/midpoint_decimals.txt), read by the
usual float32 ways and by both modules; prints how many come out other than correctly rounded.

    .venv/bin/python bench/double_rounding.py
"""

from __future__ import annotations

import io
import struct
import sys
import tempfile
from pathlib import Path

import numpy as np
import pandas as pd

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "support"))
from plot_files import plot_text  # noqa: E402

FIXTURE = ROOT / "tests" / "support" / "midpoint_decimals.txt"


def main() -> int:
    import lumdex
    import lumdex_arrays

    rows = [line.split() for line in FIXTURE.read_text().splitlines() if not line.startswith("#")]
    texts = [t for t, _ in rows]
    want = np.array([int(b, 16) for _, b in rows], dtype=np.uint32)
    column = "\n".join(texts) + "\n"
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "midpoints.plt"
        path.write_text(plot_text([[t] for t in texts], 15))
        first, _ = lumdex.native_read_zandro(str(path), 15)
        ways = {
            "numpy.loadtxt(dtype=float32)": np.loadtxt(io.StringIO(column), dtype=np.float32),
            "pandas.read_csv(dtype=float32)": pd.read_csv(
                io.StringIO(column), header=None, dtype=np.float32
            )[0].to_numpy(),
            "numpy.array(texts).astype(float32)": np.array(texts).astype(np.float32),
            "float() then float32": np.array([float(t) for t in texts]).astype(np.float32),
            "lumdex.native_read_zandro": np.array(
                struct.unpack(f"<{len(first)}f", struct.pack(f"<{len(first)}f", *first)),
                dtype=np.float32,
            ),
            "lumdex_arrays.read": lumdex_arrays.read(str(path), 15).to_numpy()[:, 0],
        }
    print(
        f"{len(texts)} decimals within 2^-50 of a binary32 midpoint; values not correctly rounded:"
    )
    for name, values in ways.items():
        got = np.ascontiguousarray(values, dtype=np.float32).view(np.uint32)
        wrong = np.flatnonzero(got != want)
        shown = ", ".join(f"{texts[i]} gives {got[i]:08x} for {want[i]:08x}" for i in wrong[:2])
        print(f"  {name}: {len(wrong)}" + (f" ({shown}, ...)" if len(wrong) else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
