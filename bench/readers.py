"""The readers that the benchmark runs side by side.

Each reader takes (path, width) and returns what lumdex returns: a 2-tuple of
parameter 0's values as a list of floats and a list of the further parameters'
lists.  Only lumdex checks a file for every kind of damage; the peers read the
files the generator writes, and raise ValueError on anything they cannot make
sense of.
"""

from __future__ import annotations

import sys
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
                    columns[i].append(float(line[k * width:(k + 1) * width]))
                    i += 1
    lists = [column.tolist() for column in columns]
    return lists[0], lists[1:]


# --------------------------------------------------------------------------
# NumPy: the layout of the value lines, shared by both NumPy readers.

def _newlines(data):
    import numpy as np

    # In chunks, so the comparison's temporary stays small.
    step = 1 << 24
    parts = [np.flatnonzero(data[at:at + step] == 10) + at for at in range(0, len(data), step)]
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
        header = bytes(data[:lengths[0]]).decode("utf-8")
        self.n_params = n = int(header.split()[-1])
        n_lines = -(-n // FIELDS_PER_LINE)
        body_starts = starts[1 + n:]
        body_lengths = lengths[1 + n:]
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
                and (n_blocks == 1 or np.all(np.diff(block_starts) == self.block_bytes)))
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
            blocks = data[at:at + (b1 - b0) * self.block_bytes]
            if len(blocks) < (b1 - b0) * self.block_bytes:
                # The last block may lack its final line end.
                blocks = np.concatenate(
                    (blocks, np.zeros((b1 - b0) * self.block_bytes - len(blocks), np.uint8)))
            blocks = blocks.reshape(b1 - b0, self.block_bytes)
            return blocks[:, (self.field_offsets[:, None] + offsets).ravel()].reshape(
                b1 - b0, self.n_params, width)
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


# NumPy with the digits done by integer arithmetic on the byte matrix.
#
# For the E format the generator writes ("[ -]d.ddddddE[+-]dd"), the mantissa
# and exponent come straight from the digit bytes.  The value m * 10^e is then
# computed as one double multiplication by a correctly rounded power of ten:
# its error is below 2 units in the double's last place, so narrowing to
# binary32 is correct unless the double lies within that distance of a
# binary32 midpoint.  Those fields, fields of any other shape, and results
# outside the normal binary32 range go through an exact conversion instead.
# So every value is the correctly rounded one, as lumdex's are.

_POW10 = None
_POW10_BIAS = 120


def _pow10():
    import numpy as np

    global _POW10
    if _POW10 is None:
        _POW10 = np.array([float(f"1e{e}") for e in range(-_POW10_BIAS, 120)])
    return _POW10


def _digits_block(fields, width: int, decimals: int):
    """Values of a (m, width) uint8 matrix; a mask of fields left to the exact path."""
    import numpy as np

    lead = width - decimals - 7  # bytes of padding before the sign
    sign = fields[:, lead]
    point = lead + 2
    e_at = point + 1 + decimals
    digit_cols = [lead + 1, *range(point + 1, e_at)]
    digits = fields[:, digit_cols].astype(np.int16) - 48
    exp_digits = fields[:, e_at + 2:e_at + 4].astype(np.int16) - 48
    ok = ((sign == 32) | (sign == 45)) & (fields[:, point] == 46)
    ok &= (fields[:, e_at] | 0x20) == 101
    ok &= (fields[:, e_at + 1] == 43) | (fields[:, e_at + 1] == 45)
    ok &= np.all((digits >= 0) & (digits <= 9), axis=1)
    ok &= np.all((exp_digits >= 0) & (exp_digits <= 9), axis=1)
    if lead:
        ok &= np.all(fields[:, :lead] == 32, axis=1)
    weights = 10.0 ** np.arange(decimals, -1, -1)
    mantissa = digits @ weights  # exact: integers below 2^53
    exponent = exp_digits[:, 0] * 10 + exp_digits[:, 1]
    exponent = np.where(fields[:, e_at + 1] == 45, -exponent, exponent) - decimals
    value = mantissa * _pow10()[np.clip(exponent, -_POW10_BIAS, 119) + _POW10_BIAS]
    low = (value.view(np.uint64) & np.uint64((1 << 29) - 1)).astype(np.int64)
    near_midpoint = np.abs(low - (1 << 28)) <= 4
    in_range = (value >= 2.0 ** -126) & (value < 2.0 ** 127)
    exact = ok & (mantissa == 0) | ok & in_range & ~near_midpoint
    result = value.astype(np.float32)
    result = np.where(sign == 45, -result, result)
    return result, ~exact


def read_numpy_digits(path: str, width: int):
    import numpy as np

    decimals = {12: 5, 15: 8}.get(width)
    data = _read_bytes(path)
    layout = _Layout(data, width)
    n = layout.n_params
    out = np.empty((n, layout.n_blocks), dtype=np.float32)
    step = max(1, (1 << 20) // max(1, n * width))
    for b0 in range(0, layout.n_blocks, step):
        b1 = min(b0 + step, layout.n_blocks)
        fields = layout.fields(data, width, b0, b1).reshape(-1, width)
        if decimals is None:
            values = np.empty(len(fields), np.float32)
            slow = np.ones(len(fields), bool)
        else:
            values, slow = _digits_block(fields, width, decimals)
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


READERS = {
    "lumdex": read_lumdex,
    "pure_python": read_pure_python,
    "numpy_digits": read_numpy_digits,
    "numpy_astype": read_numpy_astype,
    "pandas_fwf": read_pandas_fwf,
    "floor": read_floor,
}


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

