"""Many calls of every kind of outcome in one process, with the process's
descriptors, Python blocks and resident memory measured around each batch.

Run as a script (the descriptors 1 and 2 should lead nowhere: every failure
writes a report):  python leak_workload.py CALLS OUT.json [CAPACITY_CALLS]
Each kind's calls are checked for the right outcome too, so a batch that
stopped failing the way it should does not pass as "no leak".
"""

from __future__ import annotations

import ctypes
import gc
import json
import os
import sys
import tempfile
import time
from pathlib import Path

import lumdex
from system_errors import FILE_NOT_FOUND, WINDOWS, directory_error, os_error

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
import gen_plot  # noqa: E402

WARM_UP = 50

GOOD = "  ZANDRO PLOT FILE   3\n    1  TIME\n    2  P\n    3  T\n"
BLOCK = " STEP 1\n 1.00000E+00 2.00000E+00 3.00000E+00\n"
NOT_FOUND = "Plot file not found!: " + os_error(FILE_NOT_FOUND, "NotFound")
BAD_UTF8 = 'Failed to read line!: Error { kind: InvalidData, message: "stream did not contain valid UTF-8" }'


class Index:
    """An n_digits whose __index__ raises a new exception from `make`
    (raising one instance again and again would grow its traceback)."""

    def __init__(self, make):
        self.make = make

    def __index__(self):
        raise self.make()


def native_panic_type():
    try:
        lumdex.native_read_zandro("/nonexistent-lumdex-dir/x", 12)
    except BaseException as exc:  # noqa: BLE001 - the type is what we want
        return type(exc)
    raise AssertionError("a missing file was read")


def build_kinds(tmp: Path):
    """name -> (args, expected exception type or None, expected message or
    the expected result's shape)."""
    panic = native_panic_type()

    def file(name: str, content: bytes | str) -> str:
        path = tmp / name
        path.write_bytes(content if isinstance(content, bytes) else content.encode())
        return str(path)

    good = file("good.plt", gen_plot.plot_bytes(12, 60, 12, seed=3, crlf=True))
    (tmp / "dir").mkdir()
    kinds = {
        "success": ((good, 12), None, (12, 60)),
        "missing file": ((str(tmp / "missing.plt"), 12), panic, NOT_FOUND),
        "NUL in path": (
            (str(tmp / "a\0b"), 12),
            panic,
            "Plot file not found!: Error { kind: InvalidInput, message: "
            '"strings passed to WinAPI cannot contain NULs" }',
        ),
        "directory": ((str(tmp / "dir"), 12), panic, "Plot file not found!: " + directory_error()),
        "empty file": ((file("empty.plt", b""), 12), panic, "Failed ot read line!"),
        "header not UTF-8": ((file("h.plt", b"  PLOT \xff 3\n"), 12), panic, BAD_UTF8),
        "header count": (
            (file("c.plt", "  PLOT FILE x\n"), 12),
            panic,
            "The first line should end with the number of parameters:\n'  PLOT FILE x'",
        ),
        "no parameters": (
            (file("z.plt", "  PLOT FILE 0\n"), 12),
            panic,
            "The plot file declares no parameters:\n'  PLOT FILE 0'",
        ),
        "parameter line missing": (
            (file("p.plt", "  PLOT 3\n a\n b\n"), 12),
            panic,
            "Failed to read line!",
        ),
        "parameter line not UTF-8": (
            (file("pu.plt", b"  PLOT 2\n a\n \xc0\xaf\n"), 12),
            panic,
            BAD_UTF8,
        ),
        "block head not UTF-8": (
            (file("bh.plt", (GOOD + BLOCK).encode() + b" STEP \xed\xa0\x80\n"), 12),
            panic,
            BAD_UTF8,
        ),
        "value line missing": (
            (file("v.plt", GOOD + BLOCK + " STEP 2\n"), 12),
            panic,
            "Error reading line",
        ),
        "value line not UTF-8": (
            (file("vu.plt", GOOD.encode() + b" STEP 1\n 1.0\xf4\x90\x80\x80\n"), 12),
            panic,
            BAD_UTF8,
        ),
        "field past line end": (
            (file("s.plt", GOOD + " STEP 1\n 1.00000E+00 2.0\n"), 12),
            panic,
            "byte index 24 is out of bounds of ` 1.00000E+00 2.0`",
        ),
        "field inside char": (
            (file("sc.plt", GOOD + " STEP 1\n 1.00000E+0é 2.00000E+00 3.00000E+00\n"), 12),
            panic,
            "byte index 12 is not a char boundary; it is inside 'é' "
            "(bytes 11..13) of ` 1.00000E+0é 2.00000E+00 3.00000E+00`",
        ),
        "field blank": (
            (file("fb.plt", GOOD + " STEP 1\n 1.00000E+00            3.00000E+00\n"), 12),
            panic,
            "Could not parse line: ParseFloatError { kind: Empty }",
        ),
        "field not a number": (
            (file("fn.plt", GOOD + " STEP 1\n 1.00000E+00        TEMP 3.00000E+00\n"), 12),
            panic,
            "Could not parse line: ParseFloatError { kind: Invalid }",
        ),
        "wrong argument type": ((12, 12), TypeError, None),
        "negative width": ((good, -1), OverflowError, None),
        "path not encodable": (("bad\udc80.plt", 12), UnicodeEncodeError, None),
        "index raises": ((good, Index(lambda: ValueError("no width"))), ValueError, "no width"),
        "index raises NativePanic": (
            (good, Index(lambda: panic("from Python"))),
            panic,
            "from Python",
        ),
    }
    if not WINDOWS:
        kinds["read error"] = (
            ("/proc/self/mem", 12),
            panic,
            "Failed to read line!: Os { code: 5, kind: Uncategorized, "
            'message: "Input/output error" }',
        )
    return kinds, panic


def call_once(args, want_type, want):
    try:
        result = lumdex.native_read_zandro(*args)
    except BaseException as exc:  # noqa: BLE001 - NativePanic is a BaseException
        if want_type is None or type(exc) is not want_type:
            raise AssertionError(f"{args!r}: raised {exc!r}") from exc
        if want is not None and str(exc) != want:
            raise AssertionError(f"{args!r}: message {str(exc)!r}, want {want!r}") from None
        return
    if want_type is not None:
        raise AssertionError(f"{args!r}: returned instead of raising {want_type.__name__}")
    n_params, n_steps = want
    first, others = result
    if len(others) != n_params - 1 or len(first) != n_steps:
        raise AssertionError(f"{args!r}: wrong result shape")


def snapshot():
    gc.collect()
    with open("/proc/self/statm") as statm:
        rss = int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    return len(os.listdir("/proc/self/fd")), sys.getallocatedblocks(), rss


def measure_round(name, once, calls):
    """What `calls` calls of `once` left behind: descriptors, Python blocks, resident bytes."""
    fds0, blocks0, rss0 = snapshot()
    started = time.perf_counter()
    for _ in range(calls):
        once()
    seconds = time.perf_counter() - started
    fds1, blocks1, rss1 = snapshot()
    return {
        "kind": name,
        "calls": calls,
        "fds": fds1 - fds0,
        "blocks": blocks1 - blocks0,
        "rss": rss1 - rss0,
        "seconds": round(seconds, 3),
    }


# The interpreter's own caches (those of traceback printing, for the resumed NativePanic) keep
# growing by tens of blocks, now and then over 100, in a round long after the warm-up: plain
# Python code printing the same exception does the same. A leak grows in every round, so
# a round that shows growth is measured again, up to MAX_ROUNDS times, and the smallest
# growth is the one reported.
AGAIN_ABOVE_BLOCKS = 50
MAX_ROUNDS = 4


def measure(name, args, want_type, want, calls):
    for _ in range(min(WARM_UP, calls)):
        call_once(args, want_type, want)

    def once():
        call_once(args, want_type, want)

    result = measure_round(name, once, calls)
    for _ in range(MAX_ROUNDS - 1):
        if result["blocks"] <= AGAIN_ABOVE_BLOCKS:
            break
        again = measure_round(name, once, calls)
        if again["blocks"] < result["blocks"]:
            result = again
    return result


def capacity_file(tmp: Path) -> str:
    """A count just past the largest table of further columns, and that many
    parameter lines (about 179 MB of line feeds)."""
    count = 178_956_972
    path = tmp / "capacity.plt"
    with open(path, "wb") as out:
        out.write(f"  PLOT {count}\n".encode())
        chunk = b"\n" * (1 << 24)
        left = count
        while left:
            n = min(left, len(chunk))
            out.write(chunk[:n])
            left -= n
    return str(path)


def native_leak_check():
    """Under LeakSanitizer, whether it finds unreachable native memory now, after all the
    calls (a leak in any of them would show 10,000 times); None without it."""
    try:
        check = ctypes.CDLL(None).__lsan_do_recoverable_leak_check
    except AttributeError:
        return None
    gc.collect()
    return bool(check())


def main(argv):
    calls = int(argv[1])
    out = Path(argv[2])
    capacity_calls = int(argv[3]) if len(argv) > 3 else 0
    results = []
    with tempfile.TemporaryDirectory() as tmp_name:
        tmp = Path(tmp_name)
        kinds, panic = build_kinds(tmp)
        full = os.open("/dev/full", os.O_WRONLY)
        for name, (args, want_type, want) in kinds.items():
            results.append(measure(name, args, want_type, want, calls))
        # With standard output on a full device, the header failure becomes the print failure.
        saved = os.dup(1)
        os.dup2(full, 1)
        try:
            results.append(
                measure(
                    "standard output full",
                    kinds["header count"][0],
                    panic,
                    "failed printing to stdout: No space left on device (os error 28)",
                    calls,
                )
            )
        finally:
            os.dup2(saved, 1)
            os.close(saved)
            os.close(full)
        if capacity_calls:
            path = capacity_file(tmp)
            results.append(
                measure("capacity overflow", (path, 12), panic, "capacity overflow", capacity_calls)
            )
    out.write_text(json.dumps({"batches": results, "native_leaks": native_leak_check()}, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
