"""What lumdex_arrays.read gives and takes: the Plot (buffers, names and units, lookups,
NumPy and pandas, pickling, also across processes), info(), file objects, and progress."""

from __future__ import annotations

import concurrent.futures
import errno
import gzip
import io
import os
import pickle
import struct
import sys
import warnings

import lumdex_arrays
import numpy as np
import pytest
from child_processes import open_fds
from plot_files import plot_text
from system_errors import WINDOWS, os_error

BLOCKS = [["0.0", "1.01325E+05", "-0.0"], ["2.5E-01", "nan", "-inf"], ["5.0E-01", "1e-45", "3"]]
TEXT = plot_text(BLOCKS, 12, names=["    1  TIME  S", "    2  PRESSURE  PA", "    3  REAC"])


def f32(text: str) -> bytes:
    return struct.pack("<f", float(text))


COLUMNS = [b"".join(f32(block[p]) for block in BLOCKS) for p in range(3)]


@pytest.fixture
def plot_file(write_plot) -> str:
    return write_plot(TEXT)


@pytest.mark.smoke
def test_columns_are_read_only_float32_arrays_over_the_reader_storage(plot_file):
    plot = lumdex_arrays.read(plot_file)
    assert (plot.width, plot.n_parameters, plot.n_timesteps) == (12, 3, 3)
    for p, (name, column) in enumerate(zip(plot.names, COLUMNS)):
        values = plot.column(p)
        assert type(values) is np.ndarray and values.dtype == np.float32
        assert values.shape == (3,) and values.tobytes() == column
        assert not values.flags.writeable and values.flags.c_contiguous
        assert plot.column(p - 3).tobytes() == plot[name].tobytes() == column
        # Each access is an array of its own over the one storage.
        assert plot[name] is not plot[name] and np.shares_memory(plot[name], values)
    with pytest.raises(ValueError):
        plot["TIME"][0] = 1.0


def write_refused(values):
    with pytest.raises(ValueError):
        values[0] = 1.0


def made_writable(values):
    with pytest.raises(ValueError):
        values.flags.writeable = True


def reshaped(values):
    # Deprecated in newer NumPy, and still done in place.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        values.shape = (3, 1)


def retyped(values):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        values.dtype = np.int32


def dropped(values):
    del values


GETS = {
    "name": lambda plot: plot["PRESSURE"],
    "column": lambda plot: plot.column(1),
    "get": lambda plot: plot.get("PRESSURE"),
    "items": lambda plot: list(plot.items())[1][1],
    "values": lambda plot: list(plot.values())[1],
    "dict": lambda plot: dict(plot)["PRESSURE"],
    "unpacked": lambda plot: {**plot}["PRESSURE"],
    "copy": lambda plot: plot.copy()["PRESSURE"],
    "or": lambda plot: (plot | {})["PRESSURE"],
}


@pytest.mark.parametrize("act", [write_refused, made_writable, reshaped, retyped, dropped])
@pytest.mark.parametrize("get", GETS.values(), ids=GETS.keys())
def test_nothing_done_to_a_column_breaks_the_plot(plot_file, get, act):
    plot = lumdex_arrays.read(plot_file)
    want = plot_fields(plot)
    act(get(plot))
    act(get(plot))
    assert plot_fields(plot) == want
    assert [values.shape for values in plot.values()] == [(3,)] * 3
    assert [values.tobytes() for _, values in plot.items()] == COLUMNS
    assert plot_fields(pickle.loads(pickle.dumps(plot))) == want
    buffers: list[pickle.PickleBuffer] = []
    data = pickle.dumps(plot, protocol=5, buffer_callback=buffers.append)
    assert plot_fields(pickle.loads(data, buffers=buffers)) == want
    assert [plot.to_numpy()[:, p].tobytes() for p in range(3)] == COLUMNS


def test_a_plot_is_a_read_only_dict_of_its_columns(plot_file):
    plot = lumdex_arrays.read(plot_file, parameters=["REAC", 0])
    assert isinstance(plot, dict) and len(plot) == 2
    assert list(plot) == list(plot.keys()) == ["REAC", "TIME"]
    assert "TIME" in plot and "PRESSURE" not in plot and 0 not in plot
    assert {name: values.tobytes() for name, values in dict(plot).items()} == {
        "REAC": COLUMNS[2],
        "TIME": COLUMNS[0],
    }
    assert plot.get("PRESSURE") is None and plot.get("PRESSURE", 7) == 7
    with pytest.raises(TypeError, match="unhashable"):
        hash(plot)


MUTATIONS = {
    "set": lambda plot: plot.__setitem__("TIME", plot["TIME"]),
    "delete": lambda plot: plot.__delitem__("TIME"),
    "clear": lambda plot: plot.clear(),
    "pop": lambda plot: plot.pop("TIME"),
    "popitem": lambda plot: plot.popitem(),
    "setdefault": lambda plot: plot.setdefault("X", plot["TIME"]),
    "update": lambda plot: plot.update(X=plot["TIME"]),
    "in-place or": lambda plot: plot.__ior__({"X": plot["TIME"]}),
    "fromkeys": lambda plot: type(plot).fromkeys(["X"]),
}


@pytest.mark.parametrize("mutate", MUTATIONS.values(), ids=MUTATIONS.keys())
def test_every_mutation_is_refused(plot_file, mutate):
    plot = lumdex_arrays.read(plot_file)
    with pytest.raises(TypeError):
        mutate(plot)
    assert list(plot) == ["TIME", "PRESSURE", "REAC"]
    assert [values.tobytes() for values in plot.values()] == COLUMNS


@pytest.mark.parametrize(
    "look, error, message",
    [
        (lambda plot: plot[0], KeyError, r"plot.column\(0\) gives the kept parameter at index 0"),
        (lambda plot: plot["PRESURE"], KeyError, "no parameter is named 'PRESURE'"),
        (lambda plot: plot[b"TIME"], KeyError, "TIME"),
        (lambda plot: plot.column(2), IndexError, "index 2 is out of range for 2 kept parameters"),
        (lambda plot: plot.column(-3), IndexError, "index -3 is out of range"),
        (lambda plot: plot.column("TIME"), TypeError, "not str"),
        (lambda plot: plot.column(True), TypeError, "not bool"),
    ],
)
def test_names_and_indices_stay_apart(plot_file, look, error, message):
    # Kept parameters 0 and 1 are the file's 2 and 0.
    plot = lumdex_arrays.read(plot_file, parameters=[2, 0])
    assert plot.column(0).tobytes() == COLUMNS[2] and plot.column(-1).tobytes() == COLUMNS[0]
    with pytest.raises(error, match=message):
        look(plot)


def test_equal_plots_are_equal_bit_for_bit(write_plot):
    plot = lumdex_arrays.read(write_plot(TEXT))
    # Another path, the same content: equal.
    assert plot == lumdex_arrays.read(write_plot(TEXT, "other.dat"))
    assert not plot != lumdex_arrays.read(write_plot(TEXT, "other.dat"))
    assert plot == pickle.loads(pickle.dumps(plot))
    # -0.0 == 0.0 as numbers, not as bits; NaN is equal to itself as bits.
    assert plot != lumdex_arrays.read(write_plot(TEXT.replace(" -0.0", "  0.0")))
    assert plot != lumdex_arrays.read(write_plot(TEXT.replace("PRESSURE  PA", "PRESSURE  BAR")))
    assert plot != lumdex_arrays.read(write_plot(TEXT), parameters=[0, 1])
    assert plot != lumdex_arrays.read(write_plot(TEXT.replace("PLOT FILE", "PLOT DATA")))
    # A dict of the same columns is not a plot (and arrays have no one truth to compare by).
    assert plot != dict(plot) and dict(plot) != plot


def test_numpy_takes_a_plot_as_its_matrix(plot_file):
    plot = lumdex_arrays.read(plot_file)
    for matrix in (np.asarray(plot), plot.to_numpy(), np.array(plot)):
        assert matrix.shape == (3, 3) and matrix.dtype == np.float32 and matrix.flags.writeable
        assert [matrix[:, p].tobytes() for p in range(3)] == COLUMNS
        assert not np.shares_memory(matrix, plot["TIME"])
    assert np.asarray(plot, dtype=np.float64).dtype == np.float64
    with pytest.raises(ValueError, match="always a copy"):
        np.asarray(plot, copy=False)
    # A column is an array to NumPy's functions, in binary32.
    assert (plot["TIME"] * 2).dtype == np.float32
    assert np.diff(plot["TIME"]).tolist() == [0.25, 0.25]


@pytest.mark.integration
def test_matplotlib_draws_columns(plot_file):
    pytest.importorskip("matplotlib", reason="matplotlib is not installed for this interpreter")
    from matplotlib.figure import Figure

    plot = lumdex_arrays.read(plot_file)
    axes = Figure().subplots()
    (line,) = axes.plot(plot["TIME"], plot["PRESSURE"])
    axes.figure.savefig(io.BytesIO(), format="png")
    assert np.asarray(line.get_xdata(), np.float32).tobytes() == COLUMNS[0]
    assert np.asarray(line.get_ydata(), np.float32).tobytes() == COLUMNS[1]


@pytest.mark.integration
def test_scipy_takes_columns_as_arrays(plot_file):
    integrate = pytest.importorskip(
        "scipy.integrate", reason="SciPy is not installed for this interpreter"
    )
    time = lumdex_arrays.read(plot_file)["TIME"]
    # The integral of t from 0 to t: exact in binary for these times.
    assert integrate.cumulative_trapezoid(time, time).tolist() == [0.03125, 0.125]


@pytest.mark.integration
def test_pandas_takes_a_plot_by_its_names(plot_file):
    pd = pytest.importorskip("pandas")
    plot = lumdex_arrays.read(plot_file)
    for frame in (pd.DataFrame(plot), plot.to_pandas()):
        assert list(frame.columns) == ["TIME", "PRESSURE", "REAC"]
        assert [str(t) for t in frame.dtypes] == ["float32"] * 3
        assert [frame[name].to_numpy().tobytes() for name in frame.columns] == COLUMNS


@pytest.mark.integration
@pytest.mark.parametrize("index", ["TIME", 0, -3, "REAC"])
def test_to_pandas_keeps_units_header_and_an_index(plot_file, index):
    pytest.importorskip("pandas")
    plot = lumdex_arrays.read(plot_file)
    frame = plot.to_pandas(index=index)
    position = index if isinstance(index, int) else plot.names.index(index)
    name = plot.names[position]
    assert frame.index.name == name and frame.index.to_numpy().tobytes() == COLUMNS[position]
    assert list(frame.columns) == [n for n in plot.names if n != name]
    assert [frame[n].to_numpy().tobytes() for n in frame.columns] == [
        c for k, c in enumerate(COLUMNS) if k != position % 3
    ]
    assert frame.attrs == {
        "units": {"TIME": "S", "PRESSURE": "PA", "REAC": ""},
        "header": "  ZANDRO PLOT FILE   3",
    }
    assert plot.to_pandas().attrs == frame.attrs


@pytest.mark.parametrize("index, error", [("NOPE", KeyError), (3, IndexError), (1.0, TypeError)])
@pytest.mark.integration
def test_to_pandas_refuses_an_index_it_does_not_have(plot_file, index, error):
    pytest.importorskip("pandas")
    with pytest.raises(error):
        lumdex_arrays.read(plot_file).to_pandas(index=index)


def test_names_units_lookups_and_selection(plot_file):
    plot = lumdex_arrays.read(plot_file, parameters=["REAC", 0])
    assert plot.names == ("REAC", "TIME") and plot.units == ("", "S") and plot.indices == (2, 0)
    assert plot.labels == ("    3  REAC", "    1  TIME  S")
    assert plot.header == "  ZANDRO PLOT FILE   3" and plot.path == plot_file
    assert [(name, values.tobytes()) for name, values in plot.items()] == [
        ("REAC", COLUMNS[2]),
        ("TIME", COLUMNS[0]),
    ]
    assert repr(plot) == f"<Plot of {plot_file!r}: 2 parameters, 3 timesteps, width 12>"
    empty = lumdex_arrays.read(plot_file, parameters=[])
    assert (empty.n_timesteps, len(empty), empty.to_numpy().shape) == (3, 0, (3, 0))


# Labels and the names and units they give.
NAMING = [
    (["    1  TIME  S", "    2  TEMP OUTLET   K"], ["TIME", "TEMP OUTLET"], ["S", "K"]),
    (["1 TIME", "2", ""], ["TIME", "parameter 1", "parameter 2"], ["", "", ""]),
    # A first token that is not the parameter's own number is a word of the name.
    (["    5  X  Y", "02 P Q"], ["5 X", "P"], ["Y", "Q"]),
    # The reader's white space (U+3000 is, U+001C is not, though str.split takes it).
    (["1\u3000A\u3000B", "2 C\x1cD"], ["A", "C\x1cD"], ["B", ""]),
    (["A", "A", "A.1", "A"], ["A", "A.2", "A.1", "A.3"], ["", "", "", ""]),
    (["A.1", "A", "A", "A.1", "A"], ["A.1", "A", "A.2", "A.1.1", "A.3"], [""] * 5),
    # A number of more digits than int() takes from a str is still only compared.
    (["0" * 5000 + "1 X Y", "9" * 5000 + " Z"], ["X", "9" * 5000], ["Y", "Z"]),
]


@pytest.mark.parametrize("labels, names, units", NAMING)
def test_names_and_units_from_the_parameter_lines(write_plot, labels, names, units):
    path = write_plot("".join(f"{line}\n" for line in [f" PLOT {len(labels)}", *labels]))
    info = lumdex_arrays.info(path)
    assert (info.names, info.units, info.labels) == (tuple(names), tuple(units), tuple(labels))
    assert (info.n_parameters, info.width, info.path) == (len(labels), None, path)
    plot = lumdex_arrays.read(path)
    assert (plot.names, plot.units, plot.labels) == (info.names, info.units, info.labels)
    # A selection by name sees the same names.
    picked = lumdex_arrays.read(path, parameters=[names[-1]])
    assert (picked.names, picked.indices) == ((names[-1],), (len(names) - 1,))


def test_info_reads_only_what_it_needs(write_plot):
    damaged = TEXT.replace("-inf", "oops")
    assert lumdex_arrays.info(write_plot(damaged)).width == 12
    assert lumdex_arrays.info(write_plot(damaged), 15).width == 15
    assert lumdex_arrays.info(write_plot(TEXT.replace(" 0.0 ", "0.0 ", 1))).width is None
    with pytest.raises(lumdex_arrays.PlotFileError, match="Failed to read line!"):
        lumdex_arrays.info(write_plot(TEXT.split("    3")[0]))


ELEVEN = plot_text([[f"{b}.{p}" for p in range(11)] for b in range(6)], 12)


@pytest.mark.parametrize(
    "content, timesteps",
    [
        (ELEVEN, 6),
        (ELEVEN + "\n", 6),
        (ELEVEN[:-5], 6),  # the last line cut inside its last field still counts as a line
        (ELEVEN[: ELEVEN.index(" STEP 5")], 5),
        (ELEVEN[: ELEVEN.index(" STEP 5") + 8], 5),
        (ELEVEN.replace("3.4", "x.y"), 6),  # no value parsed
        (ELEVEN[: ELEVEN.index(" STEP 0")], 0),
    ],
    ids=[
        "whole",
        "trailing empty line",
        "cut in the last field",
        "cut at a block",
        "cut after a head line",
        "damaged value",
        "no blocks",
    ],
)
def test_info_counts_timesteps_by_line_feeds(write_plot, content, timesteps):
    path = write_plot(content)
    for source in (path, io.BytesIO(content.encode())):
        for width in (None, 12):
            if not isinstance(source, str):
                source.seek(0)
            assert lumdex_arrays.info(source, width).n_timesteps == timesteps


def plot_fields(plot):
    return (
        plot.path,
        plot.width,
        plot.header,
        plot.labels,
        plot.names,
        plot.units,
        plot.indices,
        plot.n_timesteps,
        [plot.column(i).tobytes() for i in range(plot.n_parameters)],
    )


@pytest.mark.parametrize("parameters", [[2, 1], []])
@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_plot_pickles_bit_for_bit(plot_file, protocol, parameters):
    plot = lumdex_arrays.read(plot_file, parameters=parameters)
    again = pickle.loads(pickle.dumps(plot, protocol=protocol))
    assert plot_fields(again) == plot_fields(plot)
    assert again == plot
    for values in again.values():
        assert values.dtype == np.float32 and not values.flags.writeable


class Crafted:
    """Pickles as a Plot whose state is changed by `change(fields)`."""

    def __init__(self, plot, change):
        self.restore, args = plot.__reduce_ex__(2)
        fields = dict(
            zip(
                [
                    "path",
                    "width",
                    "header",
                    "labels",
                    "names",
                    "units",
                    "indices",
                    "n_timesteps",
                    "byteorder",
                    "columns",
                ],
                args,
            )
        )
        change(fields)
        self.args = tuple(fields.values())

    def __reduce__(self):
        return self.restore, self.args


def cut_column(fields):
    fields["columns"] = (fields["columns"][0], fields["columns"][1][:8], fields["columns"][2])


def nothing_kept(fields):
    for key in ("labels", "names", "units", "indices", "columns"):
        fields[key] = ()
    fields["n_timesteps"] = 2**70


CRAFTED = {
    "a short column": (cut_column, "column 1 holds 8 bytes, not 12 for 3 timesteps"),
    "negative n_timesteps": (lambda f: f.update(n_timesteps=-1), "n_timesteps is -1"),
    "huge n_timesteps": (lambda f: f.update(n_timesteps=2**62), "column 0 holds 12 bytes"),
    "huge n_timesteps, no column": (nothing_kept, f"n_timesteps is {2**70}, not from 0"),
    "fewer columns than names": (
        lambda f: f.update(columns=f["columns"][:2]),
        "2 columns for 3 names",
    ),
    "fewer units than names": (
        lambda f: f.update(units=f["units"][:2]),
        "3 labels, 3 names, 2 units, 3 indices",
    ),
    "duplicate names": (
        lambda f: f.update(names=("TIME", "REAC", "TIME")),
        "'TIME' is among the names twice",
    ),
    "duplicate indices": (lambda f: f.update(indices=(0, 1, 0)), "0 is among the indices twice"),
    "a negative index": (lambda f: f.update(indices=(0, -1, 2)), r"indices\[1\] is -1"),
    "an unknown byte order": (lambda f: f.update(byteorder="swap"), "the byte order is 'swap'"),
    "a column that is no buffer": (
        lambda f: f.update(columns=(1.0, 2.0, 3.0)),
        "column 0 is float, not a contiguous buffer",
    ),
    "a name that is no str": (
        lambda f: f.update(names=("TIME", None, "REAC")),
        r"names\[1\] is None, not str",
    ),
    "a width that is no width": (lambda f: f.update(width=True), "the width is True"),
}


@pytest.mark.parametrize("change, message", CRAFTED.values(), ids=CRAFTED.keys())
def test_a_pickle_that_contradicts_itself_is_refused(plot_file, change, message):
    data = pickle.dumps(Crafted(lumdex_arrays.read(plot_file), change))
    with pytest.raises(ValueError, match="^the pickled Plot does not fit together: " + message):
        pickle.loads(data)


def test_plot_buffers_go_out_of_band_unchanged(plot_file):
    plot = lumdex_arrays.read(plot_file)
    buffers: list[pickle.PickleBuffer] = []
    data = pickle.dumps(plot, protocol=5, buffer_callback=buffers.append)
    assert len(buffers) == 3 and len(data) < 1000
    # Each buffer is the reader's storage, not a copy.
    assert [np.frombuffer(b.raw(), np.float32).ctypes.data for b in buffers] == [
        values.ctypes.data for values in plot.values()
    ]
    assert plot_fields(pickle.loads(data, buffers=buffers)) == plot_fields(plot)


def test_pickled_values_of_the_other_byte_order_are_swapped():
    from lumdex_arrays._plot import column_over

    other = "big" if sys.byteorder == "little" else "little"
    swapped = struct.pack(">f" if other == "big" else "<f", 1.5)
    values = column_over(bytearray(swapped), other)
    assert values.tolist() == [1.5] and values.dtype == np.float32
    with pytest.raises(ValueError):
        values.flags.writeable = True


@pytest.mark.parametrize(
    "error",
    [
        lumdex_arrays.PlotFileError(
            "Error reading line", path="p.plt", line=8, timestep=1, parameter=0
        ),
        lumdex_arrays.PlotFileNotFoundError(
            "Plot file not found!: Os { .. }",
            path="p.plt",
            errno=2,
            strerror="No such file or directory",
        ),
    ],
    ids=["read", "open"],
)
def test_errors_pickle(error):
    again = pickle.loads(pickle.dumps(error))
    assert type(again) is type(error) and str(again) == str(error)
    assert again.__dict__ == error.__dict__ and again.args == error.args


def read_in_worker(path):
    return lumdex_arrays.read(path)


@pytest.mark.smoke
@pytest.mark.integration
def test_plots_and_errors_cross_a_process_pool(plot_file, tmp_path):
    damaged = tmp_path / "damaged.plt"
    damaged.write_text(TEXT.replace("-inf", "oops"))
    # One task at a time: Wine's pipes stall a pool handed a second task before the first is back.
    with concurrent.futures.ProcessPoolExecutor(max_workers=2) as pool:
        plot = pool.submit(read_in_worker, plot_file).result()
        with pytest.raises(lumdex_arrays.PlotFileError) as read_error:
            pool.submit(read_in_worker, str(damaged)).result()
        with pytest.raises(FileNotFoundError) as open_error:
            pool.submit(read_in_worker, str(tmp_path / "missing.plt")).result()
    assert plot_fields(plot) == plot_fields(lumdex_arrays.read(plot_file))
    assert (
        str(read_error.value) == f"{damaged}:8: Could not parse line: ParseFloatError "
        "{ kind: Invalid } (timestep 1, parameter 2)"
    )
    assert type(open_error.value) is lumdex_arrays.PlotFileNotFoundError
    assert open_error.value.errno == errno.ENOENT


# A name that is no text: on POSIX bytes that are not UTF-8 (a str holds them escaped), on
# Windows an unpaired surrogate, which NTFS allows. Beside it lie the files named with U+FFFD in
# its place, which a read must not open instead.
NAMES_NO_TEXT = ["lone\udc80.plt"] if WINDOWS else ["lone\udcff.plt", b"lone\xff.plt"]


@pytest.mark.parametrize("name", NAMES_NO_TEXT, ids=ascii)
def test_a_name_that_is_no_text_opens_its_own_file(tmp_path, name):
    for other in ("lone\ufffd.plt", "lone\ufffd\ufffd\ufffd.plt"):
        (tmp_path / other).write_bytes(plot_text([["9.0", "9.0"]], 12).encode())
    path = os.path.join(os.fsencode(tmp_path) if isinstance(name, bytes) else str(tmp_path), name)
    try:
        with open(path, "wb") as f:
            f.write(TEXT.encode())
    except OSError as refused:
        # A system that cannot keep the name (Wine cannot) refuses it to the reader too.
        for call in (
            lumdex_arrays.read,
            lumdex_arrays.info,
            lambda p: lumdex_arrays.read_many([p]),
        ):
            with pytest.raises(type(refused)) as caught:
                call(path)
            assert isinstance(caught.value, lumdex_arrays.PlotFileOSError)
            assert caught.value.errno == refused.errno
        return
    shown = os.fsdecode(path)
    progress: list[tuple[int, int | None]] = []
    plot = lumdex_arrays.read(path, progress=lambda done, of: progress.append((done, of)))
    assert plot.path == shown and [plot.column(p).tobytes() for p in range(3)] == COLUMNS
    assert progress[-1] == (len(TEXT), len(TEXT))
    info = lumdex_arrays.info(path)
    assert (info.path, info.n_parameters) == (shown, 3)
    [many] = lumdex_arrays.read_many([path])
    assert many.path == shown and many.column(2).tobytes() == COLUMNS[2]


class Chunks(io.RawIOBase):
    """A raw stream that hands out at most `size` bytes a read, then fails as told."""

    def __init__(self, data: bytes, size: int, fail_with: BaseException | None = None):
        self.data, self.size, self.fail_with, self.at = data, size, fail_with, 0

    def readable(self):
        return True

    def readinto(self, buffer):
        if self.at >= len(self.data) and self.fail_with is not None:
            raise self.fail_with
        n = min(self.size, len(buffer), len(self.data) - self.at)
        buffer[:n] = self.data[self.at : self.at + n]
        self.at += n
        return n


@pytest.mark.parametrize(
    "make",
    [
        lambda data: io.BytesIO(data),
        lambda data: Chunks(data, 7),
        lambda data: gzip.GzipFile(fileobj=io.BytesIO(gzip.compress(data))),
    ],
    ids=["BytesIO", "short reads", "gzip"],
)
def test_file_objects_read_as_the_file(plot_file, make):
    with open(plot_file, "rb") as f:
        data = f.read()
    plot = lumdex_arrays.read(make(data))
    assert plot.path is None and "a file object" in repr(plot)
    assert plot_fields(plot)[1:] == plot_fields(lumdex_arrays.read(plot_file))[1:]


# An OSError with the system's code reads as a file's failed read; on Windows that code is
# `winerror`, and one with only the C library's `errno` reads as any other exception.
FAILING_STREAMS = {
    "OSError": (
        OSError(None, "Access is denied.", None, 5),
        lumdex_arrays.PlotFileError,
        "Failed to read line!: " + os_error(5, "PermissionDenied"),
    )
    if WINDOWS
    else (
        OSError(5, "Input/output error"),
        lumdex_arrays.PlotFileError,
        "Failed to read line!: " + os_error(5, "Uncategorized"),
    ),
    "ValueError": (
        ValueError('bad "chunk"'),
        lumdex_arrays.PlotFileError,
        'Failed to read line!: Error { kind: Other, message: "ValueError: bad \\"chunk\\"" }',
    ),
    "KeyboardInterrupt": (KeyboardInterrupt(), KeyboardInterrupt, None),
    "MemoryError": (MemoryError(), MemoryError, None),
}
if WINDOWS:
    FAILING_STREAMS["OSError with errno only"] = (
        OSError(5, "Input/output error"),
        lumdex_arrays.PlotFileError,
        "Failed to read line!: Error { kind: Other, message: "
        '"OSError: [Errno 5] Input/output error" }',
    )


@pytest.mark.parametrize(
    "fail_with, error, message", FAILING_STREAMS.values(), ids=FAILING_STREAMS.keys()
)
def test_a_failing_file_object(fail_with, error, message):
    # The file stops inside block 1's value line, line 8, then the stream fails.
    cut = TEXT[: TEXT.index("nan")].encode()
    with pytest.raises(error) as caught:
        lumdex_arrays.read(Chunks(cut, 1 << 20, fail_with), 12)
    if message is None:
        assert caught.value is fail_with
    else:
        assert (caught.value.message, caught.value.line, caught.value.timestep) == (message, 8, 1)
        assert caught.value.__cause__ is fail_with


def test_a_file_object_must_give_bytes(plot_file):
    class Texts:
        def read(self, size):
            return "  ZANDRO 1\n"

    with pytest.raises(TypeError, match="returned str, not bytes: open the file in binary mode"):
        lumdex_arrays.read(Texts())


def test_progress_reports_bytes_in_order_to_the_total(write_plot):
    text = plot_text([[f"{b}.5", "2.0", "3.0"] for b in range(40_000)], 12)
    path = write_plot(text)
    total = len(text)
    calls: list[tuple[int, int | None]] = []
    lumdex_arrays.read(path, progress=lambda done, of: calls.append((done, of)))
    assert calls[0] == (0, total) and calls[-1] == (total, total)
    done = [d for d, _ in calls]
    assert done == sorted(done) and {of for _, of in calls} == {total}
    assert max(b - a for a, b in zip(done, done[1:])) <= total // 100
    stream_calls: list[tuple[int, int | None]] = []
    lumdex_arrays.read(io.BytesIO(text.encode()), progress=lambda *c: stream_calls.append(c))
    assert stream_calls[0] == (0, None) and stream_calls[-1] == (total, None)


def test_progress_that_raises_ends_the_read_with_its_exception(write_plot):
    path = write_plot(plot_text([["1.0", "2.0"]] * 20_000, 12))
    fds = open_fds()
    stop = RuntimeError("stop")
    calls = []

    def progress(done, total):
        calls.append(done)
        if len(calls) == 3:
            raise stop

    with pytest.raises(RuntimeError) as caught:
        lumdex_arrays.read(path, progress=progress)
    assert caught.value is stop and len(calls) == 3
    assert open_fds() == fds


def test_no_end_report_after_a_failure(write_plot):
    blocks = [["1.0", "2.0"]] * 20_000
    blocks[10_000] = ["1.0", "oops"]
    text = plot_text(blocks, 12)
    calls = []
    with pytest.raises(lumdex_arrays.PlotFileError):
        lumdex_arrays.read(write_plot(text), progress=lambda *c: calls.append(c))
    assert calls[0] == (0, len(text)) and max(done for done, _ in calls) < len(text)
