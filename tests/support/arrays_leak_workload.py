"""Many lumdex_arrays reads of every kind of outcome in one process, with the process's
descriptors, Python blocks and resident memory measured around each batch, as
leak_workload.py does for lumdex.

Run as a script:  python arrays_leak_workload.py CALLS OUT.json [CAPACITY_CALLS]
Each kind's reads are checked for the right outcome too, so a batch that stopped ending the
way it should does not pass as "no leak".
"""

from __future__ import annotations

import io
import json
import pickle
import sys
import tempfile
from pathlib import Path

import lumdex_arrays
from leak_workload import (
    AGAIN_ABOVE_BLOCKS,
    BAD_UTF8,
    MAX_ROUNDS,
    NOT_FOUND,
    WARM_UP,
    capacity_file,
    gen_plot,
    measure_round,
    native_leak_check,
)


class Fails(io.RawIOBase):
    """A file object whose every read raises a new exception from `make`."""

    def __init__(self, make):
        self.make = make

    def readable(self):
        return True

    def readinto(self, buffer):
        raise self.make()


def stop(done, total):
    if done > 0:
        raise RuntimeError("stop")


def round_trip(plot):
    """The plot pickled and loaded again, its columns handed over out of band."""
    buffers: list[pickle.PickleBuffer] = []
    data = pickle.dumps(plot, protocol=5, buffer_callback=buffers.append)
    return pickle.loads(data, buffers=buffers)


def build_kinds(tmp: Path) -> dict:
    """name -> (read, expected exception type or None, expected message or a check of the
    result)."""

    def file(name: str, content: bytes | str) -> str:
        path = tmp / name
        path.write_bytes(content if isinstance(content, bytes) else content.encode())
        return str(path)

    data = gen_plot.plot_bytes(12, 60, 12, seed=3, crlf=True)
    good = file("good.plt", data)
    (tmp / "dir").mkdir()
    head = "  ZANDRO PLOT FILE   3\n    1  TIME  S\n    2  P  PA\n    3  T  K\n"
    error = lumdex_arrays.PlotFileError
    empty = file("empty.plt", b"")
    count = file("c.plt", "  PLOT FILE x\n")
    not_utf8 = file("u.plt", b"  PLOT 1\n \xff\n")
    short = file("v.plt", head + " STEP 0\n")
    word = file("n.plt", head + " STEP 0\n 1.00000E+00        TEMP 3.00000E+00\n")
    untold = file("w.plt", head + " STEP 0\n 1.0\n")

    def shape(parameters, timesteps):
        return lambda plot: (plot.n_parameters, plot.n_timesteps) == (parameters, timesteps)

    values = [bytes(column) for _, column in lumdex_arrays.read(good, 12).items()]

    return {
        "success": (lambda: lumdex_arrays.read(good, 12), None, shape(12, 60)),
        "success, width told, a selection": (
            lambda: lumdex_arrays.read(good, parameters=[3, "TIME"]),
            None,
            shape(2, 60),
        ),
        "success, file object": (lambda: lumdex_arrays.read(io.BytesIO(data)), None, shape(12, 60)),
        "success, progress": (
            lambda: lumdex_arrays.read(good, progress=lambda d, t: None),
            None,
            shape(12, 60),
        ),
        "success, in 2 threads": (
            lambda: lumdex_arrays.read(good, 12, threads=2),
            None,
            lambda plot: [bytes(c) for _, c in plot.items()] == values,
        ),
        "success, pickled and loaded": (
            lambda: round_trip(lumdex_arrays.read(good, 12)),
            None,
            lambda plot: [bytes(column) for _, column in plot.items()] == values,
        ),
        "Arrow stream, dropped unread": (
            lambda: lumdex_arrays.read(good, 12).__arrow_c_stream__(),
            None,
            lambda capsule: type(capsule).__name__ == "PyCapsule",
        ),
        "Arrow schema": (
            lambda: lumdex_arrays.read(good, 12).__arrow_c_schema__(),
            None,
            lambda capsule: type(capsule).__name__ == "PyCapsule",
        ),
        "info": (lambda: lumdex_arrays.info(good), None, lambda info: info.width == 12),
        "missing file": (
            lambda: lumdex_arrays.read(tmp / "missing.plt"),
            lumdex_arrays.PlotFileNotFoundError,
            NOT_FOUND,
        ),
        "directory": (
            lambda: lumdex_arrays.read(tmp / "dir"),
            lumdex_arrays.PlotFileIsADirectoryError,
            'Plot file not found!: Os { code: 21, kind: IsADirectory, message: "Is a directory" }',
        ),
        "NUL in path": (
            lambda: lumdex_arrays.read(str(tmp / "a\0b")),
            error,
            "Plot file not found!: Error { kind: InvalidInput, message: "
            '"strings passed to WinAPI cannot contain NULs" }',
        ),
        "read error": (
            lambda: lumdex_arrays.read("/proc/self/mem", 12),
            error,
            "Failed to read line!: Os { code: 5, kind: Uncategorized, "
            'message: "Input/output error" }',
        ),
        "empty file": (lambda: lumdex_arrays.read(empty), error, "Failed ot read line!"),
        "header count": (
            lambda: lumdex_arrays.read(count),
            error,
            "The first line should end with the number of parameters:\n'  PLOT FILE x'",
        ),
        "line not UTF-8": (lambda: lumdex_arrays.read(not_utf8), error, BAD_UTF8),
        "value line missing": (lambda: lumdex_arrays.read(short, 12), error, "Error reading line"),
        "field not a number": (
            lambda: lumdex_arrays.read(word),
            error,
            "Could not parse line: ParseFloatError { kind: Invalid }",
        ),
        "field not a number, in 2 threads": (
            lambda: lumdex_arrays.read(word, threads=2),
            error,
            "Could not parse line: ParseFloatError { kind: Invalid }",
        ),
        "width not told": (
            lambda: lumdex_arrays.read(untold),
            error,
            "cannot tell the field width: line 6 is 4 bytes for 3 fields; pass width=",
        ),
        "file object fails, errno": (
            lambda: lumdex_arrays.read(Fails(lambda: OSError(5, "Input/output error"))),
            error,
            "Failed to read line!: Os { code: 5, kind: Uncategorized, "
            'message: "Input/output error" }',
        ),
        "file object fails, other": (
            lambda: lumdex_arrays.read(Fails(lambda: ValueError("no"))),
            error,
            'Failed to read line!: Error { kind: Other, message: "ValueError: no" }',
        ),
        "progress raises": (lambda: lumdex_arrays.read(good, progress=stop), RuntimeError, "stop"),
        "unknown name": (lambda: lumdex_arrays.read(good, parameters=["NO SUCH"]), KeyError, None),
        "wrong width": (
            lambda: lumdex_arrays.read(good, -1),
            ValueError,
            "width must be from 0 to 4294967295, not -1",
        ),
    }


def read_once(read, want_type, want):
    try:
        result = read()
    except Exception as exc:  # noqa: BLE001 - checked against the expected type
        if want_type is None or type(exc) is not want_type:
            raise AssertionError(f"raised {exc!r}") from exc
        text = exc.message if isinstance(exc, lumdex_arrays.PlotFileError) else str(exc)
        if want is not None and text != want:
            raise AssertionError(f"message {text!r}, want {want!r}") from None
        return
    if want_type is not None:
        raise AssertionError(f"returned instead of raising {want_type.__name__}")
    if not want(result):
        raise AssertionError(f"wrong result {result!r}")


# As in leak_workload.py, a round that shows growth is measured again, and the smallest growth
# of each measure is reported: a leak grows in every round. Resident memory is measured again
# too: the heap sometimes grows once by some hundred KiB, on a kind that grows no more in a
# hundred thousand calls.
AGAIN_ABOVE_RSS = 64 * 1024


def measure(name, read, want_type, want, calls):
    for _ in range(min(WARM_UP, calls)):
        read_once(read, want_type, want)

    def once():
        read_once(read, want_type, want)

    result = measure_round(name, once, calls)
    for _ in range(MAX_ROUNDS - 1):
        if result["blocks"] <= AGAIN_ABOVE_BLOCKS and result["rss"] <= AGAIN_ABOVE_RSS:
            break
        again = measure_round(name, once, calls)
        for key in ("fds", "blocks", "rss"):
            result[key] = min(result[key], again[key])
    return result


def main(argv):
    calls = int(argv[1])
    out = Path(argv[2])
    capacity_calls = int(argv[3]) if len(argv) > 3 else 0
    results = []
    with tempfile.TemporaryDirectory() as tmp_name:
        tmp = Path(tmp_name)
        for name, (read, want_type, want) in build_kinds(tmp).items():
            results.append(measure(name, read, want_type, want, calls))
        if capacity_calls:
            path = capacity_file(tmp)
            results.append(
                measure(
                    "capacity overflow",
                    lambda: lumdex_arrays.read(path, 12),
                    lumdex_arrays.PlotFileError,
                    "capacity overflow",
                    capacity_calls,
                )
            )
    out.write_text(json.dumps({"batches": results, "native_leaks": native_leak_check()}, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
