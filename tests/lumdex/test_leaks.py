"""Many calls in one process leave nothing behind: no descriptor, no Python
block, no resident memory, for every way a call can end (leak_workload.py), and
for every way a lumdex_arrays read can end (arrays_leak_workload.py)."""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest
from system_errors import WINDOWS

pytestmark = pytest.mark.skipif(
    WINDOWS,
    reason="measures descriptors and resident memory "
    "through /proc, and a full standard output on /dev/full",
)

SUPPORT = Path(__file__).resolve().parents[1] / "support"
WORKLOAD = SUPPORT / "leak_workload.py"
ARRAYS_WORKLOAD = SUPPORT / "arrays_leak_workload.py"
CALLS = 10_000
# A block per call would show as 10,000; what remains is the measurement's own few objects
# and first-use caches (a traceback's source lines).
BLOCKS_BOUND = 100
# Resident memory moves in pages and heap steps; 256 KiB over 10,000 calls is a leak of
# under 27 bytes a call, the native side's smaller leaks are for the sanitizers and valgrind.
RSS_BOUND = 256 * 1024
# The sanitizer's allocator holds freed memory in quarantine, so resident memory grows there
# by design; its own leak check takes over.
UNDER_SANITIZER = "libasan" in os.environ.get("LD_PRELOAD", "")


def run_workload(
    tmp_path, calls: int, capacity_calls: int = 0, workload: Path = WORKLOAD
) -> list[dict]:
    out = tmp_path / "measured.json"
    proc = subprocess.run(
        [sys.executable, str(workload), str(calls), str(out), str(capacity_calls)],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        timeout=900,
    )
    # Every failure writes a report, so only the tail of stderr is worth showing.
    assert proc.returncode == 0, proc.stderr[-3000:].decode(errors="replace")
    measured = json.loads(out.read_text())
    assert not measured["native_leaks"], "LeakSanitizer found leaks (see its log files)"
    return measured["batches"]


def check_flat(results: list[dict]):
    problems = []
    for r in results:
        if r["fds"] != 0:
            problems.append(f"{r['kind']}: {r['fds']:+d} descriptors")
        if r["blocks"] > BLOCKS_BOUND:
            problems.append(f"{r['kind']}: {r['blocks']:+d} Python blocks")
        if not UNDER_SANITIZER and r["rss"] > RSS_BOUND:
            problems.append(f"{r['kind']}: {r['rss']:+d} bytes resident")
    assert not problems, "\n".join(problems)


def test_every_outcome_leaves_nothing(tmp_path):
    results = run_workload(tmp_path, CALLS)
    assert results[0]["kind"] == "success" and {r["calls"] for r in results} == {CALLS}
    check_flat(results)


# Half as many reads of lumdex_arrays: a block a read still shows as 5,000, and a native leak
# of 52 bytes a read passes the resident-memory bound. Under the sanitizer, whose own leak check
# takes over from the resident memory, 1,000.
ARRAYS_CALLS = 1_000 if UNDER_SANITIZER else 5_000


def test_every_arrays_outcome_leaves_nothing(tmp_path):
    results = run_workload(tmp_path, ARRAYS_CALLS, workload=ARRAYS_WORKLOAD)
    assert results[0]["kind"] == "success" and {r["calls"] for r in results} == {ARRAYS_CALLS}
    check_flat(results)


@pytest.mark.slow
@pytest.mark.parametrize("workload", [WORKLOAD, ARRAYS_WORKLOAD], ids=["lumdex", "arrays"])
def test_capacity_overflow_leaves_nothing(tmp_path, workload):
    # Each call reads 179 million parameter lines before it can fail, so a few calls only.
    results = run_workload(tmp_path, 1, 3, workload)
    assert results[-1]["kind"] == "capacity overflow" and results[-1]["calls"] == 3
    check_flat(results)
