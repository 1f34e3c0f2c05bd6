"""A Plot through the Arrow PyCapsule interface: the structures read with ctypes (no Arrow
library), then real consumers (pyarrow, polars, DuckDB): no copy, the units and the header in
the metadata, the buffers kept alive until released, and released once."""

from __future__ import annotations

import ctypes
import gc
import struct
import sys
import threading

import lumdex_arrays
import numpy as np
import pytest
from plot_files import plot_text

BLOCKS = [["0.0", "1.01325E+05", "-0.0"], ["2.5E-01", "nan", "-inf"], ["5.0E-01", "1e-45", "3"]]
TEXT = plot_text(BLOCKS, 12, names=["    1  TIME  S", "    2  PRESSURE  PA", "    3  REAC"])
UNITS = {"TIME": "S", "PRESSURE": "PA", "REAC": ""}
HEADER = "  ZANDRO PLOT FILE   3"


def consumer(name):
    # Not every interpreter that runs the suite has a wheel of each consumer.
    return pytest.importorskip(name, reason=f"{name} is not installed for this interpreter")


@pytest.fixture
def plot(write_plot):
    return lumdex_arrays.read(write_plot(TEXT))


def storage_refs(plot):
    """The reference counts of the arrays the plot keeps (each access is a view of one)."""
    return [sys.getrefcount(values.base) for values in plot.values()]


class Schema(ctypes.Structure):
    pass


Schema._fields_ = [
    ("format", ctypes.c_char_p),
    ("name", ctypes.c_char_p),
    ("metadata", ctypes.c_void_p),
    ("flags", ctypes.c_int64),
    ("n_children", ctypes.c_int64),
    ("children", ctypes.POINTER(ctypes.POINTER(Schema))),
    ("dictionary", ctypes.c_void_p),
    ("release", ctypes.CFUNCTYPE(None, ctypes.POINTER(Schema))),
    ("private_data", ctypes.c_void_p),
]


class Array(ctypes.Structure):
    pass


Array._fields_ = [
    ("length", ctypes.c_int64),
    ("null_count", ctypes.c_int64),
    ("offset", ctypes.c_int64),
    ("n_buffers", ctypes.c_int64),
    ("n_children", ctypes.c_int64),
    ("buffers", ctypes.POINTER(ctypes.c_void_p)),
    ("children", ctypes.POINTER(ctypes.POINTER(Array))),
    ("dictionary", ctypes.c_void_p),
    ("release", ctypes.CFUNCTYPE(None, ctypes.POINTER(Array))),
    ("private_data", ctypes.c_void_p),
]


class Stream(ctypes.Structure):
    _fields_ = [
        ("get_schema", ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(Schema))),
        ("get_next", ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(Array))),
        ("get_last_error", ctypes.c_void_p),
        ("release", ctypes.CFUNCTYPE(None, ctypes.c_void_p)),
        ("private_data", ctypes.c_void_p),
    ]


def capsule_pointer(capsule, name):
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    return get(capsule, name)


def metadata(address):
    """Arrow's metadata encoding: an int32 count, then each key and value after its length."""
    if not address:
        return None

    def int32(at):
        return struct.unpack("=i", ctypes.string_at(at, 4))[0]

    out, at = {}, address + 4
    for _ in range(int32(address)):
        key_size = int32(at)
        key = ctypes.string_at(at + 4, key_size).decode()
        at += 4 + key_size
        value_size = int32(at)
        out[key] = ctypes.string_at(at + 4, value_size).decode()
        at += 4 + value_size
    return out


def described(schema):
    return {
        "format": schema.format.decode(),
        "name": schema.name.decode(),
        "metadata": metadata(schema.metadata),
        "children": [described(schema.children[k].contents) for k in range(schema.n_children)],
    }


WANT_SCHEMA = {
    "format": "+s",
    "name": "",
    "metadata": {"lumdex.header": HEADER},
    "children": [
        {"format": "f", "name": name, "metadata": {"lumdex.unit": unit}, "children": []}
        for name, unit in UNITS.items()
    ],
}


@pytest.mark.smoke
def test_the_stream_is_one_batch_over_the_columns_own_memory(plot):
    baseline = storage_refs(plot)
    capsule = plot.__arrow_c_stream__()
    stream = Stream.from_address(capsule_pointer(capsule, b"arrow_array_stream"))
    schema, batch, end = Schema(), Array(), Array()
    assert stream.get_schema(ctypes.addressof(stream), ctypes.byref(schema)) == 0
    assert described(schema) == WANT_SCHEMA
    assert stream.get_next(ctypes.addressof(stream), ctypes.byref(batch)) == 0
    assert (batch.length, batch.null_count, batch.n_buffers, batch.n_children) == (3, 0, 1, 3)
    columns = [batch.children[k].contents for k in range(3)]
    assert [(c.length, c.null_count, c.offset, c.n_buffers) for c in columns] == [(3, 0, 0, 2)] * 3
    assert [c.buffers[0] for c in columns] == [None] * 3
    assert [c.buffers[1] for c in columns] == [v.ctypes.data for v in plot.values()]
    assert stream.get_next(ctypes.addressof(stream), ctypes.byref(end)) == 0 and not end.release
    # The structures hold the storage until each is released, in any order.
    del capsule
    gc.collect()
    assert storage_refs(plot) > baseline
    schema.release(ctypes.byref(schema))
    moved_child = Array.from_buffer_copy(columns[1])
    columns[1].release = type(columns[1].release)()  # moved out of the batch
    batch.release(ctypes.byref(batch))
    assert storage_refs(plot) > baseline
    moved_child.release(ctypes.byref(moved_child))
    assert storage_refs(plot) == baseline and not batch.release and not moved_child.release


def test_the_schema_capsule(plot):
    capsule = plot.__arrow_c_schema__()
    schema = Schema.from_address(capsule_pointer(capsule, b"arrow_schema"))
    assert described(schema) == WANT_SCHEMA


@pytest.mark.parametrize(
    "change",
    [
        lambda text: text.replace("    3  REAC", "    3  R\x00X"),
    ],
    ids=["a NUL in a name"],
)
def test_a_name_arrow_cannot_carry_is_refused(write_plot, change):
    plot = lumdex_arrays.read(write_plot(change(TEXT)))
    with pytest.raises(ValueError, match="NUL character"):
        plot.__arrow_c_stream__()


@pytest.mark.integration
def test_pyarrow_takes_the_columns_without_a_copy(plot):
    pa = consumer("pyarrow")
    columns = [values.tobytes() for values in plot.values()]
    addresses = [values.ctypes.data for values in plot.values()]
    baseline = storage_refs(plot)
    tables = {
        "pa.table": pa.table(plot),
        "to_arrow": plot.to_arrow(),
        "from_stream": pa.RecordBatchReader.from_stream(plot).read_all(),
    }
    for way, table in tables.items():
        assert table.column_names == list(plot.names), way
        assert [str(t) for t in table.schema.types] == ["float"] * 3, way
        chunks = [table.column(k).chunk(0) for k in range(3)]
        assert [chunk.buffers()[1].address for chunk in chunks] == addresses, way
        assert [chunk.to_numpy().tobytes() for chunk in chunks] == columns, way
    for table in (tables["to_arrow"], tables["from_stream"]):
        assert table.schema.metadata == {b"lumdex.header": HEADER.encode()}
        assert [table.schema.field(n).metadata for n in UNITS] == [
            {b"lumdex.unit": u.encode()} for u in UNITS.values()
        ]
    assert pa.schema(plot) == tables["to_arrow"].schema
    # Dropping the tables releases each structure once: the storage is held as before.
    del table, chunks
    tables.clear()
    gc.collect()
    assert storage_refs(plot) == baseline


@pytest.mark.integration
def test_a_table_outlives_its_plot(write_plot):
    consumer("pyarrow")
    table = lumdex_arrays.read(write_plot(TEXT)).to_arrow()
    gc.collect()
    assert table.column("PRESSURE").to_pylist()[0] == 101325.0
    assert table.column("REAC").to_pylist()[2] == 3.0


@pytest.mark.integration
def test_a_table_released_on_another_thread(plot):
    pa = consumer("pyarrow")
    baseline = storage_refs(plot)
    box = [plot.to_arrow()]
    worker = threading.Thread(target=box.clear)
    worker.start()
    worker.join()
    gc.collect()
    assert storage_refs(plot) == baseline
    assert pa.table(plot).num_rows == 3


@pytest.mark.integration
def test_a_requested_schema_is_met_or_refused(plot):
    pa = consumer("pyarrow")
    same = pa.schema([(name, pa.float32()) for name in plot.names])
    assert pa.RecordBatchReader.from_stream(plot, schema=same).read_all().num_rows == 3
    refused = {
        "float64": (
            pa.schema([(n, pa.float64()) for n in plot.names]),
            "field 'TIME' is float32, not format 'g'",
        ),
        "renamed": (
            pa.schema([(n.lower(), pa.float32()) for n in plot.names]),
            "field 0 is named 'TIME', not 'time'",
        ),
        "fewer": (pa.schema([("TIME", pa.float32())]), "1 fields asked for, 3 kept"),
    }
    for requested, message in refused.values():
        with pytest.raises(ValueError, match="cannot be met without a copy: " + message):
            pa.RecordBatchReader.from_stream(plot, schema=requested)


@pytest.mark.parametrize(
    "parameters, text",
    [
        ([], TEXT),
        (None, plot_text([], 12, n_params=2)),
    ],
    ids=["no parameters kept", "no timesteps"],
)
def test_empty_plots_go_through_arrow(write_plot, parameters, text):
    consumer("pyarrow")
    plot = lumdex_arrays.read(write_plot(text), 12, parameters=parameters)
    table = plot.to_arrow()
    assert (table.num_rows, table.num_columns) == (plot.n_timesteps, plot.n_parameters)
    assert table.column_names == list(plot.names)


@pytest.mark.integration
def test_polars_takes_a_plot_by_its_names(plot):
    pl = consumer("polars")
    for frame in (pl.DataFrame(plot), plot.to_polars()):
        assert frame.columns == list(plot.names)
        assert frame.dtypes == [pl.Float32] * 3
        assert [frame[n].to_numpy().tobytes() for n in plot.names] == [
            v.tobytes() for v in plot.values()
        ]
        # Its NumPy view of a column is the plot's own memory: nothing was copied.
        assert [frame[n].to_numpy().ctypes.data for n in plot.names] == [
            v.ctypes.data for v in plot.values()
        ]


@pytest.mark.integration
def test_duckdb_queries_a_plot(plot):
    duckdb = consumer("duckdb")
    assert duckdb.sql("select TIME, REAC from plot where REAC > 0").fetchall() == [(0.5, 3.0)]
    # Through Arrow a NaN stays a NaN (DuckDB's own NumPy scan of a dict reads it as NULL).
    consumer("pyarrow")
    pressure = duckdb.from_arrow(plot.to_arrow()).select("PRESSURE").fetchall()
    assert np.array([p for (p,) in pressure], np.float32).tobytes() == plot["PRESSURE"].tobytes()
