"""The readers that the benchmark runs side by side.

Each reader takes (path, width) and returns what lumdex returns: a 2-tuple of
parameter 0's values as a list of floats and a list of the further parameters'
lists.  Only lumdex checks a file for every kind of damage; the peers read the
files the generator writes, and raise ValueError on anything they cannot make
sense of.
"""

from __future__ import annotations

import os
import sys
import threading
from array import array
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools"))

from plot_ref import to_f32  # noqa: E402  (exact decimal -> binary32)

FIELDS_PER_LINE = 10
CHUNK_BYTES = 1 << 20


def read_lumdex(path: str, width: int):
    import lumdex

    return lumdex.native_read_zandro(path, width)


# lumdex_arrays: binary32 columns, the result is a Plot (not lists); with the conversions to
# NumPy and pandas after the read.


def read_arrays(path: str, width: int):
    import lumdex_arrays

    return lumdex_arrays.read(path, width)


def arrays_in_threads(threads: int | str):
    """lumdex_arrays.read in `threads` threads; "all": one for each core the process may use."""

    def read(path: str, width: int):
        import os

        import lumdex_arrays

        count = (os.process_cpu_count() or 1) if threads == "all" else threads
        return lumdex_arrays.read(path, width, threads=count)

    return read


def read_arrays_numpy(path: str, width: int):
    return read_arrays(path, width).to_numpy()


def read_arrays_pandas(path: str, width: int):
    return read_arrays(path, width).to_pandas()


# --------------------------------------------------------------------------
# Pure Python, as a scientist would write it.


def read_pure_python(path: str, width: int):
    with open(path, encoding="utf-8") as f:
        n_params = int(f.readline().split()[-1])
        for _ in range(n_params):
            f.readline()
        columns = [array("f") for _ in range(n_params)]
        n_lines = -(-n_params // FIELDS_PER_LINE)
        while f.readline():  # the block head line
            i = 0
            for _ in range(n_lines):
                line = f.readline()
                for k in range(min(FIELDS_PER_LINE, n_params - i)):
                    # array('f') rounds the double that float() gives to binary32.
                    columns[i].append(float(line[k * width : (k + 1) * width]))
                    i += 1
    lists = [column.tolist() for column in columns]
    return lists[0], lists[1:]


# --------------------------------------------------------------------------
# NumPy: the layout of the value lines, shared by both NumPy readers.


def _newlines(data):
    import numpy as np

    # In chunks, so the comparison's temporary stays small.
    step = 1 << 24
    parts = [np.flatnonzero(data[at : at + step] == 10) + at for at in range(0, len(data), step)]
    return np.concatenate(parts) if parts else np.zeros(0, dtype=np.int64)


class _Layout:
    """Where each field of each timestep block starts in the file's bytes.

    Either regular (every block has the same length and inner layout, as the
    generator writes them: fields are then a fixed set of offsets in a
    (blocks, block bytes) matrix) or irregular (a start offset per field).
    """

    def __init__(self, data, width: int):
        import numpy as np

        ends = _newlines(data)
        if len(data) and data[-1] != 10:
            ends = np.append(ends, len(data))
        starts = np.concatenate(([0], ends[:-1] + 1))
        lengths = ends - starts
        # A carriage return before the line feed is not part of the line.
        cr = (lengths > 0) & (data[np.maximum(ends - 1, 0)] == 13) & (ends < len(data))
        lengths = lengths - cr
        header = bytes(data[: lengths[0]]).decode("utf-8")
        self.n_params = n = int(header.split()[-1])
        n_lines = -(-n // FIELDS_PER_LINE)
        body_starts = starts[1 + n :]
        body_lengths = lengths[1 + n :]
        per_block = 1 + n_lines
        if len(body_starts) % per_block:
            raise ValueError("incomplete timestep block")
        self.n_blocks = n_blocks = len(body_starts) // per_block
        line_starts = body_starts.reshape(n_blocks, per_block)[:, 1:]
        line_lengths = body_lengths.reshape(n_blocks, per_block)[:, 1:]
        i = np.arange(n)
        need = (i % FIELDS_PER_LINE + 1) * width
        if np.any(line_lengths[:, i // FIELDS_PER_LINE] < need):
            raise ValueError("a value line is shorter than its fields")
        # Offset of each field from the start of its block.
        self.regular = False
        if n_blocks:
            block_starts = body_starts[::per_block]
            inner = line_starts - block_starts[:, None]
            self.block_bytes = int(block_starts[1] - block_starts[0]) if n_blocks > 1 else 0
            self.first = int(block_starts[0])
            self.regular = bool(
                np.all(inner == inner[0])
                and (n_blocks == 1 or np.all(np.diff(block_starts) == self.block_bytes))
            )
            if n_blocks == 1:
                self.block_bytes = int(ends[-1] + 1 - block_starts[0])
            self.field_offsets = inner[0][i // FIELDS_PER_LINE] + (i % FIELDS_PER_LINE) * width
        self.field_starts = None
        if not self.regular:
            self.field_starts = line_starts[:, i // FIELDS_PER_LINE] + (i % FIELDS_PER_LINE) * width

    def fields(self, data, width: int, b0: int, b1: int):
        """(blocks b0..b1, n_params, width) uint8 matrix of the fields' bytes."""
        import numpy as np

        offsets = np.arange(width)
        if self.regular:
            at = self.first + b0 * self.block_bytes
            blocks = data[at : at + (b1 - b0) * self.block_bytes]
            if len(blocks) < (b1 - b0) * self.block_bytes:
                # The last block may lack its final line end.
                blocks = np.concatenate(
                    (blocks, np.zeros((b1 - b0) * self.block_bytes - len(blocks), np.uint8))
                )
            blocks = blocks.reshape(b1 - b0, self.block_bytes)
            return blocks[:, (self.field_offsets[:, None] + offsets).ravel()].reshape(
                b1 - b0, self.n_params, width
            )
        return data[self.field_starts[b0:b1, :, None] + offsets]


def _columns_to_lists(values):
    """values: (n_params, n_blocks) float32 -> lumdex's result shape."""
    lists = [row.tolist() for row in values]
    return lists[0], lists[1:]


def _read_bytes(path: str):
    import numpy as np

    return np.fromfile(path, dtype=np.uint8)


# NumPy, the plain way: fields as a fixed-width bytes dtype, cast to float32.
# The cast goes through a double, so it can round twice.


def read_numpy_astype(path: str, width: int):
    import numpy as np

    data = _read_bytes(path)
    layout = _Layout(data, width)
    out = np.empty((layout.n_params, layout.n_blocks), dtype=np.float32)
    step = max(1, (1 << 22) // max(1, layout.n_params * width))
    for b0 in range(0, layout.n_blocks, step):
        b1 = min(b0 + step, layout.n_blocks)
        fields = np.ascontiguousarray(layout.fields(data, width, b0, b1))
        text = fields.view(f"S{width}").reshape(b1 - b0, layout.n_params)
        out[:, b0:b1] = text.astype(np.float32).T
    return _columns_to_lists(out)


# NumPy with the digits done by integer arithmetic on the bytes.
#
# For the layout the generator writes ("[ -]d.dddddE[+-]dd" in 12 to 15 bytes),
# three overlapping 8-byte words of each field, viewed in place as unaligned
# uint64 arrays (no copy of the file's bytes), give its digits and marks: the
# digits are checked and combined eight at a time with the usual
# multiply-and-shift steps.  The value m * 10^e is then one double product with
# a correctly rounded power of ten, off by less than 2 units in the double's
# last place, so narrowing it to binary32 is correct unless the double lies that
# close to a binary32 midpoint.  Those fields, fields of any other shape, and
# results outside the normal binary32 range get an exact conversion instead.
# So every value is the correctly rounded one, as lumdex's are.

_POW10 = None
_POW10_BIAS = 120


def _pow10():
    import numpy as np

    global _POW10
    if _POW10 is None:
        _POW10 = np.array([float(f"1e{e}") for e in range(-_POW10_BIAS, 120)])
    return _POW10


def _powers_of_five():
    import numpy as np

    return np.array([5**k for k in range(28)], dtype=np.uint64)


def _bytes_of(b: int) -> int:
    return 0x0101010101010101 * b


def _non_digit_bytes(words):
    return ((words ^ _bytes_of(0x30)) | ((words & _bytes_of(0x0F)) + _bytes_of(0x06))) & _bytes_of(
        0xF0
    )


def _layout_values(head, fraction, tail, width: int):
    """Values of fields given as their words (bytes 0-7, 3-10 and the last eight);
    a mask of the fields that need the exact conversion."""
    import numpy as np

    ok = (
        (_non_digit_bytes(head) & 0xFFFFFFFFFF00FF00)
        | (_non_digit_bytes(tail) & 0xFFFF0000FFFFFFFF)
    ) == 0
    ok &= (head & 0xFF0000) == 0x2E0000
    marks = ((tail >> 32) & 0xFFFF) | 0x20
    ok &= (marks == 0x2B65) | (marks == 0x2D65)
    lead = head & 0xFF
    ok &= (lead == 0x20) | (lead == 0x2D) | (lead == 0x2B)
    digits = width - 7
    v = (fraction & _bytes_of(0x0F)) << (8 * (8 - digits))
    v = v * 10 + (v >> 8)
    pairs = 0x000000FF000000FF
    v = ((v & pairs) * 0x000F424000000064 + ((v >> 16) & pairs) * 0x0000271000000001) >> 32
    mantissa = ((head >> 8) & 0x0F) * 10**digits + v
    written = (((tail >> 48) & 0x0F) * 10 + ((tail >> 56) & 0x0F)).astype(np.int64)
    exponent = np.where(marks == 0x2D65, -written, written) - digits
    index = np.clip(exponent + _POW10_BIAS, 0, len(_pow10()) - 1)
    value = mantissa.astype(np.float64) * _pow10()[index]
    low = (value.view(np.uint64) & ((1 << 29) - 1)).astype(np.int64)
    near_midpoint = np.abs(low - (1 << 28)) <= 4
    in_range = (value >= 2.0**-126) & (value < 2.0**127)
    near = ok & in_range & near_midpoint
    if near.any():
        # Near a midpoint, an exact product still narrows correctly: an integer below 2^53
        # times an exact power of ten, or m / 10^k where 5^k divides m.
        k = np.clip(-exponent, 0, 27)
        fives = _powers_of_five()[k]
        whole = (exponent >= 0) & (exponent <= 22) & (value < 2.0**53)
        dyadic = (exponent < 0) & (-exponent <= 27) & (mantissa % fives == 0)
        fixed = near & (whole | dyadic)
        value = np.where(fixed & dyadic, (mantissa // fives).astype(np.float64) * 0.5**k, value)
        near_midpoint &= ~fixed
    exact = ok & ((mantissa == 0) | (in_range & ~near_midpoint))
    result = value.astype(np.float32)
    result = np.where(lead == 0x2D, -result, result)
    return result, ~exact


def _word_views(buffer, offset: int, rows: int, cols: int, row_bytes: int, width: int):
    """The three words of a (rows, cols) grid of fields, viewed in place."""
    import numpy as np

    def view(at):
        return np.ndarray(
            (rows, cols), dtype="<u8", buffer=buffer, offset=offset + at, strides=(row_bytes, width)
        )

    return view(0), view(3), view(width - 8)


def read_numpy_digits(path: str, width: int):
    import numpy as np

    data = _read_bytes(path)
    layout = _Layout(data, width)
    n = layout.n_params
    out = np.empty((n, layout.n_blocks), dtype=np.float32)
    if not 12 <= width <= 15:
        # Not the layout the words are for: every field takes the exact way.
        fields = layout.fields(data, width, 0, layout.n_blocks).reshape(-1, width)
        values = np.array([to_f32(bytes(f).decode("utf-8")) for f in fields], np.float32)
        out[:] = values.reshape(layout.n_blocks, n).T
        return _columns_to_lists(out)
    # Chunks of some 40000 fields per grid keep the temporaries in cache, where NumPy's
    # operations run several times faster than on freshly mapped memory.
    step = 4096 if layout.regular else max(1, 40960 // n)
    for b0 in range(0, layout.n_blocks, step):
        b1 = min(b0 + step, layout.n_blocks)
        if layout.regular:
            # One grid per value line: blocks down, that line's fields across.
            for first in range(0, n, FIELDS_PER_LINE):
                count = min(FIELDS_PER_LINE, n - first)
                at = layout.first + b0 * layout.block_bytes + int(layout.field_offsets[first])
                words = _word_views(data, at, b1 - b0, count, layout.block_bytes, width)
                values, slow = _layout_values(*words, width)
                for r, c in zip(*np.nonzero(slow)):
                    start = at + r * layout.block_bytes + c * width
                    values[r, c] = to_f32(bytes(data[start : start + width]).decode("utf-8"))
                out[first : first + count, b0:b1] = values.T
        else:
            fields = np.ascontiguousarray(layout.fields(data, width, b0, b1)).reshape(-1, width)
            words = _word_views(fields, 0, len(fields), 1, width, width)
            values, slow = _layout_values(*words, width)
            values, slow = values.ravel(), slow.ravel()
            for at in np.flatnonzero(slow):
                values[at] = to_f32(bytes(fields[at]).decode("utf-8"))
            out[:, b0:b1] = values.reshape(b1 - b0, n).T
    return _columns_to_lists(out)


# --------------------------------------------------------------------------
# pandas.read_fwf on the value lines, skipping the header, parameter and
# block head lines; the doubles it gives are rounded to binary32.


def read_pandas_fwf(path: str, width: int):
    import numpy as np
    import pandas as pd

    with open(path, encoding="utf-8") as f:
        n_params = int(f.readline().split()[-1])
    n_lines = -(-n_params // FIELDS_PER_LINE)
    per_block = 1 + n_lines
    frame = pd.read_fwf(
        path,
        colspecs=[(k * width, (k + 1) * width) for k in range(FIELDS_PER_LINE)],
        header=None,
        skiprows=lambda i: i <= n_params or (i - n_params - 1) % per_block == 0,
        dtype=np.float64,
        skip_blank_lines=False,
    )
    values = frame.to_numpy(dtype=np.float64)
    n_blocks = len(values) // n_lines
    values = values.reshape(n_blocks, n_lines * FIELDS_PER_LINE)[:, :n_params]
    return _columns_to_lists(values.T.astype(np.float32))


# --------------------------------------------------------------------------
# The floor: read the file's bytes once, and build the result from values
# that are already binary32.  No reader that returns lists can be faster.


def read_floor(path: str, width: int, parsed=None):
    buffer = bytearray(CHUNK_BYTES)
    with open(path, "rb", buffering=0) as f:
        while f.readinto(buffer):
            pass
    return _columns_to_lists(parsed)


# The file's bytes read once, 1 MiB at a time, nothing made of them: what a read in threads is
# held to. The result is the number of bytes.


def read_bytes_once(path: str, width: int):
    buffer = bytearray(CHUNK_BYTES)
    total = 0
    with open(path, "rb", buffering=0) as f:
        while got := f.readinto(buffer):
            total += got
    return total


# One pass over the file's bytes by `threads` threads, each reading its contiguous share 1 MiB at
# a time with pread into a buffer of its own: the bytes a read in that many threads must at
# least read. The result is the number of bytes.


def pread_in_threads(threads: int):
    def read(path: str, width: int):
        fd = os.open(path, os.O_RDONLY)
        try:
            size = os.fstat(fd).st_size
            done = [0] * threads

            def share(i: int) -> None:
                at, end = size * i // threads, size * (i + 1) // threads
                buffer = bytearray(CHUNK_BYTES)
                while at < end:
                    piece = memoryview(buffer)[: min(CHUNK_BYTES, end - at)]
                    got = os.preadv(fd, [piece], at)
                    if got == 0:
                        break
                    at += got
                    done[i] += got

            workers = [threading.Thread(target=share, args=(i,)) for i in range(1, threads)]
            for w in workers:
                w.start()
            share(0)
            for w in workers:
                w.join()
            return sum(done)
        finally:
            os.close(fd)

    return read


THREAD_COUNTS = {
    "arrays_t1": 1,
    "arrays_t2": 2,
    "arrays_t4": 4,
    "arrays_t8": 8,
    "arrays_tall": "all",
}

READERS = {
    "lumdex": read_lumdex,
    "pure_python": read_pure_python,
    "numpy_digits": read_numpy_digits,
    "numpy_astype": read_numpy_astype,
    "pandas_fwf": read_pandas_fwf,
    "floor": read_floor,
    "arrays": read_arrays,
    "arrays_numpy": read_arrays_numpy,
    "arrays_pandas": read_arrays_pandas,
    "bytes_once": read_bytes_once,
    "pread_t1": pread_in_threads(1),
    "pread_t8": pread_in_threads(8),
    **{name: arrays_in_threads(count) for name, count in THREAD_COUNTS.items()},
}

# Readers that make nothing of the bytes: their result is the number read.
BYTE_READERS = {"bytes_once", "pread_t1", "pread_t8"}

# Readers whose result is not lumdex's lists: the values they hold, and their bytes.
ARRAY_READERS = {"arrays", "arrays_numpy", "arrays_pandas", *THREAD_COUNTS}


def array_result_size(result) -> tuple[int, int]:
    """(values, bytes) of a Plot, an ndarray or a DataFrame: 4 bytes a value."""
    if hasattr(result, "n_timesteps"):
        values = result.n_timesteps * result.n_parameters
    else:
        values = int(result.size)
    return values, 4 * values


def result_size(result) -> tuple[int, int]:
    """Bytes the result holds: (as the allocator hands them out, as sys.getsizeof says).

    A float is 24 bytes, but CPython's small-object allocator hands out blocks
    in steps of 16 bytes on 64-bit builds, so each takes 32.
    """
    first, others = result
    float_bytes = sys.getsizeof(1.0)
    block = -(-float_bytes // 16) * 16
    n_values = len(first) + sum(map(len, others))
    lists = sys.getsizeof(first) + sys.getsizeof(others) + sum(map(sys.getsizeof, others))
    tuple_bytes = sys.getsizeof(result)
    return (n_values * block + lists + tuple_bytes, n_values * float_bytes + lists + tuple_bytes)
