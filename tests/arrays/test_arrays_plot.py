"""What lumdex_arrays.read gives and takes: the Plot (buffers, names and units, lookups,
NumPy and pandas, pickling, also across processes), info(), file objects, and progress."""

from __future__ import annotations

import concurrent.futures
import errno
import gzip
import io
import pickle
import struct
import sys

import lumdex_arrays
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
def test_values_are_read_only_binary32_buffers(plot_file):
    plot = lumdex_arrays.read(plot_file)
    assert (plot.width, plot.n_parameters, plot.n_timesteps, len(plot)) == (12, 3, 3, 3)
    for p, column in enumerate(COLUMNS):
        values = plot[p]
        assert type(values) is memoryview and values.format == "f" and values.itemsize == 4
        assert values.readonly and values.shape == (3,) and values.tobytes() == column
        assert plot[p - 3].tobytes() == column
    with pytest.raises(TypeError):
        plot[0][0] = 1.0


def released(values):
    with values:
        pass


def released_by_call(values):
    values.release()


def dropped(values):
    del values


def refused_write(values):
    with pytest.raises((TypeError, ValueError)):
        values[0] = 1.0


@pytest.mark.parametrize("act", [released, released_by_call, dropped, refused_write])
@pytest.mark.parametrize("get", [lambda plot: plot[0], lambda plot: plot["PRESSURE"],
                                 lambda plot: next(iter(plot.items()))[1]],
                         ids=["index", "name", "items"])
def test_nothing_done_to_a_column_breaks_the_plot(plot_file, get, act):
    plot = lumdex_arrays.read(plot_file)
    want = plot_fields(plot)
    act(get(plot))
    act(get(plot))
    assert plot_fields(plot) == want
    assert [values.tobytes() for _, values in plot.items()] == COLUMNS
    assert plot_fields(pickle.loads(pickle.dumps(plot))) == want
    buffers: list[pickle.PickleBuffer] = []
    data = pickle.dumps(plot, protocol=5, buffer_callback=buffers.append)
    assert plot_fields(pickle.loads(data, buffers=buffers)) == want
    try:
        import numpy as np
    except ImportError:
        return
    assert [plot.to_numpy()[:, p].tobytes() for p in range(3)] == COLUMNS
    assert np.asarray(plot["REAC"]).tobytes() == COLUMNS[2]


def test_numpy_views_the_values_without_a_copy(plot_file):
    np = pytest.importorskip("numpy")
    plot = lumdex_arrays.read(plot_file)
    view = np.asarray(plot["PRESSURE"])
    assert view.dtype == np.float32 and not view.flags.writeable
    assert view.__array_interface__["data"][0] == np.asarray(plot["PRESSURE"]).__array_interface__["data"][0]
    array = plot.to_numpy()
    assert array.shape == (3, 3) and array.dtype == np.float32 and array.flags.writeable
    assert [array[:, p].tobytes() for p in range(3)] == COLUMNS
    assert not np.shares_memory(array, view)


@pytest.mark.integration
def test_pandas_frame_is_named_by_the_names(plot_file):
    pytest.importorskip("pandas")
    frame = lumdex_arrays.read(plot_file).to_pandas()
    assert list(frame.columns) == ["TIME", "PRESSURE", "REAC"]
    assert [str(t) for t in frame.dtypes] == ["float32"] * 3
    assert [frame[name].to_numpy().tobytes() for name in frame.columns] == COLUMNS


def test_names_units_lookups_and_selection(plot_file):
    plot = lumdex_arrays.read(plot_file, parameters=["REAC", 0])
    assert plot.names == ("REAC", "TIME") and plot.units == ("", "S") and plot.indices == (2, 0)
    assert plot.labels == ("    3  REAC", "    1  TIME  S")
    assert plot.header == "  ZANDRO PLOT FILE   3" and plot.path == plot_file
    assert list(plot) == ["REAC", "TIME"] and "TIME" in plot and "PRESSURE" not in plot
    assert [(name, values.tobytes()) for name, values in plot.items()] == [
        ("REAC", COLUMNS[2]), ("TIME", COLUMNS[0])]
    assert repr(plot) == f"<Plot of {plot_file!r}: 2 parameters, 3 timesteps, width 12>"
    assert lumdex_arrays.read(plot_file, parameters=[]).n_timesteps == 3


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


def plot_fields(plot):
    return (plot.path, plot.width, plot.header, plot.labels, plot.names, plot.units,
            plot.indices, plot.n_timesteps, [plot[i].tobytes() for i in range(plot.n_parameters)])


@pytest.mark.parametrize("parameters", [[2, 1], []])
@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_plot_pickles_bit_for_bit(plot_file, protocol, parameters):
    plot = lumdex_arrays.read(plot_file, parameters=parameters)
    again = pickle.loads(pickle.dumps(plot, protocol=protocol))
    assert plot_fields(again) == plot_fields(plot)
    if parameters:
        assert again[0].format == "f" and again[0].readonly


class Crafted:
    """Pickles as a Plot whose state is changed by `change(fields)`."""

    def __init__(self, plot, change):
        self.restore, args = plot.__reduce_ex__(2)
        fields = dict(zip(["path", "width", "header", "labels", "names", "units", "indices",
                           "n_timesteps", "byteorder", "columns"], args))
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
    "fewer columns than names": (lambda f: f.update(columns=f["columns"][:2]),
                                 "2 columns for 3 names"),
    "fewer units than names": (lambda f: f.update(units=f["units"][:2]),
                               "3 labels, 3 names, 2 units, 3 indices"),
    "duplicate names": (lambda f: f.update(names=("TIME", "REAC", "TIME")),
                        "'TIME' is among the names twice"),
    "duplicate indices": (lambda f: f.update(indices=(0, 1, 0)), "0 is among the indices twice"),
    "a negative index": (lambda f: f.update(indices=(0, -1, 2)), r"indices\[1\] is -1"),
    "an unknown byte order": (lambda f: f.update(byteorder="swap"), "the byte order is 'swap'"),
    "a column that is no buffer": (lambda f: f.update(columns=(1.0, 2.0, 3.0)),
                                   "column 0 is float, not a contiguous buffer"),
    "a name that is no str": (lambda f: f.update(names=("TIME", None, "REAC")),
                              r"names\[1\] is None, not str"),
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
    # Each buffer is a view of the reader's storage, not a copy.
    assert all(b.raw().obj.obj is plot[i].obj for i, b in enumerate(buffers))
    assert plot_fields(pickle.loads(data, buffers=buffers)) == plot_fields(plot)


def test_pickled_values_of_the_other_byte_order_are_swapped():
    from lumdex_arrays._plot import values_view

    other = "big" if sys.byteorder == "little" else "little"
    swapped = struct.pack(">f" if other == "big" else "<f", 1.5)
    assert values_view(swapped, other).tolist() == [1.5]


@pytest.mark.parametrize("error", [
    lumdex_arrays.PlotFileError("Error reading line", path="p.plt", line=8, timestep=1,
                                parameter=0),
    lumdex_arrays.PlotFileNotFoundError("Plot file not found!: Os { .. }", path="p.plt",
                                        errno=2, strerror="No such file or directory"),
], ids=["read", "open"])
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
    assert str(read_error.value) == f"{damaged}:8: Could not parse line: ParseFloatError " \
                                    "{ kind: Invalid } (timestep 1, parameter 2)"
    assert type(open_error.value) is lumdex_arrays.PlotFileNotFoundError
    assert open_error.value.errno == errno.ENOENT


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
        buffer[:n] = self.data[self.at:self.at + n]
        self.at += n
        return n


@pytest.mark.parametrize("make", [
    lambda data: io.BytesIO(data),
    lambda data: Chunks(data, 7),
    lambda data: gzip.GzipFile(fileobj=io.BytesIO(gzip.compress(data))),
], ids=["BytesIO", "short reads", "gzip"])
def test_file_objects_read_as_the_file(plot_file, make):
    with open(plot_file, "rb") as f:
        data = f.read()
    plot = lumdex_arrays.read(make(data))
    assert plot.path is None and "a file object" in repr(plot)
    assert plot_fields(plot)[1:] == plot_fields(lumdex_arrays.read(plot_file))[1:]


# An OSError with the system's code reads as a file's failed read; on Windows that code is
# `winerror`, and one with only the C library's `errno` reads as any other exception.
FAILING_STREAMS = {
    "OSError": (OSError(None, "Access is denied.", None, 5), lumdex_arrays.PlotFileError,
                "Failed to read line!: " + os_error(5, "PermissionDenied")) if WINDOWS else
               (OSError(5, "Input/output error"), lumdex_arrays.PlotFileError,
                "Failed to read line!: " + os_error(5, "Uncategorized")),
    "ValueError": (ValueError("bad \"chunk\""), lumdex_arrays.PlotFileError,
                   "Failed to read line!: Error { kind: Other, message: "
                   "\"ValueError: bad \\\"chunk\\\"\" }"),
    "KeyboardInterrupt": (KeyboardInterrupt(), KeyboardInterrupt, None),
    "MemoryError": (MemoryError(), MemoryError, None),
}
if WINDOWS:
    FAILING_STREAMS["OSError with errno only"] = (
        OSError(5, "Input/output error"), lumdex_arrays.PlotFileError,
        "Failed to read line!: Error { kind: Other, message: "
        "\"OSError: [Errno 5] Input/output error\" }")


@pytest.mark.parametrize("fail_with, error, message", FAILING_STREAMS.values(),
                         ids=FAILING_STREAMS.keys())
def test_a_failing_file_object(fail_with, error, message):
    # The file stops inside block 1's value line, line 8, then the stream fails.
    cut = TEXT[:TEXT.index("nan")].encode()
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
