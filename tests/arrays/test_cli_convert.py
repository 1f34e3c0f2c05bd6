"""`lumdex convert`: each output read back with pyarrow or xarray and compared bit for bit with
`read`; many files into one output; an output a file; what is refused; Ctrl-C."""

from __future__ import annotations

import csv
import importlib.util
import io
import json
import os
import sys
from pathlib import Path

import lumdex_arrays
import numpy as np
import pytest
from binary32 import expected_bits
from lumdex_command import SAMPLES, appeared, blocking, interrupted, lumdex, reading
from plot_files import plot_text

pytestmark = pytest.mark.integration

pa = pytest.importorskip("pyarrow", reason="pyarrow is not installed for this interpreter")

# Every kind of value a field can give: signed zeros, NaNs of either sign, infinities, the
# smallest subnormal and the largest finite value, decimals that are no binary32.
SPECIAL = [
    ["0.0", "-0.0", "nan", "-nan", "inf", "-inf"],
    ["1e-45", "3.4028235e38", "0.1", "16777217", "1.17549435E-38", "-7.0E-46"],
    ["123456789", "1e20", "-2.5E-05", "1.5e-7", "9.99999944E-39", "3.40282357E38"],
]
SPECIAL_TEXT = plot_text(
    SPECIAL, 15, names=[f"    {k + 1}  V{k}  U{k}" for k in range(5)] + ["    6  EMPTY"]
)
FORMATS = {"parquet": ".parquet", "arrow": ".arrow", "csv": ".csv", "netcdf": ".nc"}
SPECIAL_WORDS = {"nan": 0x7FC00000, "-nan": 0xFFC00000, "inf": 0x7F800000, "-inf": 0xFF800000}


def bits(values) -> np.ndarray:
    return np.asarray(values, dtype=np.float32).view(np.uint32)


def text_bits(text: str) -> int:
    return SPECIAL_WORDS[text] if text in SPECIAL_WORDS else expected_bits(text)


@pytest.fixture
def special(tmp_path) -> str:
    path = tmp_path / "special.plt"
    path.write_text(SPECIAL_TEXT)
    return str(path)


def read_back(path: Path, format: str) -> tuple[dict[str, np.ndarray], dict, dict[str, str]]:
    """An output's columns by name, its header metadata, and each column's unit."""
    if format == "netcdf":
        xr = pytest.importorskip("xarray")
        with xr.open_dataset(path, engine="h5netcdf") as dataset:
            names = [*dataset.coords, *dataset.data_vars]
            columns = {name: dataset[name].values for name in names}
            units = {name: dataset[name].attrs.get("units") for name in names}
            # No fill value: a NaN is a value read, not a missing one.
            assert all("_FillValue" not in dataset[name].encoding for name in names)
            return columns, dict(dataset.attrs), units
    if format == "csv":
        rows = list(csv.reader(io.StringIO(path.read_text())))
        columns = {
            name: np.array([text_bits(row[k]) for row in rows[1:]], dtype=np.uint32).view(
                np.float32
            )
            for k, name in enumerate(rows[0])
            if name != "run"
        }
        runs = {"run": [row[0] for row in rows[1:]]} if rows[0][0] == "run" else {}
        return {**runs, **columns}, {}, {}
    if format == "parquet":
        import pyarrow.parquet as pq

        table = pq.read_table(path)
    else:
        with pa.ipc.open_file(path) as reader:
            table = reader.read_all()
    columns = {
        name: table[name].to_pylist() if name == "run" else table[name].to_numpy()
        for name in table.column_names
    }
    meta = {k.decode(): v.decode() for k, v in (table.schema.metadata or {}).items()}
    units = {
        field.name: field.metadata[b"lumdex.unit"].decode()
        for field in table.schema
        if field.metadata
    }
    return columns, meta, units


def needs(format: str) -> None:
    if format == "netcdf":
        pytest.importorskip("xarray", reason="xarray is not installed for this interpreter")
        pytest.importorskip("h5netcdf", reason="h5netcdf is not installed for this interpreter")


@pytest.mark.parametrize(
    "source, suffix",
    [(source, suffix) for source in ["special", *SAMPLES] for suffix in FORMATS.values()]
    + [("special", ".pq"), ("special", ".feather")],
)
def test_one_file_reads_back_bit_for_bit(tmp_path, special, source, suffix):
    format = {".pq": "parquet", ".feather": "arrow"}.get(suffix) or next(
        f for f, s in FORMATS.items() if s == suffix
    )
    needs(format)
    path = special if source == "special" else source
    out = tmp_path / f"out{suffix}"
    done = lumdex("convert", path, "-o", out)
    assert done.returncode == 0, done.stderr
    assert (done.stdout, done.stderr) == ("", "")
    assert sorted(os.listdir(tmp_path)) == ["out" + suffix, "special.plt"]
    plot = lumdex_arrays.read(path)
    columns, meta, units = read_back(out, format)
    assert list(columns) == list(plot.names)
    for name in plot.names:
        assert np.array_equal(bits(columns[name]), bits(plot[name])), name
    expected_units = dict(zip(plot.names, plot.units))
    if format in ("parquet", "arrow"):
        assert meta == {"lumdex.header": plot.header} and units == expected_units
    elif format == "netcdf":
        assert meta == {"header": plot.header, "labels": list(plot.labels)}
        assert units == expected_units
    else:
        # CSV carries the names alone.
        assert out.read_text().split("\n", 1)[0] == ",".join(plot.names)


def test_csv_values_are_the_shortest_texts_that_read_back(tmp_path):
    # Random binary32 values, every exponent: each cell must give the value's bits back when
    # rounded once, with no more significant digits than the shortest such text has (NumPy's
    # own float32 repr tells how many).
    rng = np.random.default_rng(20270103)
    values = rng.integers(0, 2**32, size=3000, dtype=np.uint64).astype(np.uint32).view(np.float32)
    values = values[np.isfinite(values)][:2400].reshape(-1, 10)
    blocks = [[np.format_float_scientific(v, unique=False, precision=8) for v in b] for b in values]
    path = tmp_path / "random.plt"
    path.write_text(plot_text(blocks, 15))
    out = tmp_path / "random.csv"
    assert lumdex("convert", path, "-o", out).returncode == 0
    plot = lumdex_arrays.read(path)
    rows = list(csv.reader(io.StringIO(out.read_text())))[1:]
    for k, name in enumerate(plot.names):
        for row, value in zip(rows, plot[name]):
            text = row[k]
            assert text_bits(text) == int(bits(value)), (text, value)
            assert digits(text) == digits(str(value)), (text, value)


def test_csv_of_more_rows_than_one_slice_takes(tmp_path):
    # Rows are formatted some hundred thousand values at a time: every row once, in order.
    steps = 150_000
    path = tmp_path / "long.plt"
    path.write_text(plot_text([[str(t), f"-{t}.5"] for t in range(steps)], 12))
    out = tmp_path / "long.csv"
    assert lumdex("convert", path, "-o", out).returncode == 0
    lines = out.read_text().split("\n")
    assert lines[0] == "PARAM_000,PARAM_001" and lines[-1] == "" and len(lines) == steps + 2
    assert lines[1:-1] == [f"{t},-{t}.5" for t in range(steps)]


def digits(text: str) -> int:
    mantissa = text.lstrip("-").lower().split("e")[0].replace(".", "")
    return len(mantissa.strip("0")) or 1


@pytest.mark.parametrize("format", ["parquet", "arrow", "csv"])
def test_many_files_into_one_with_a_run_column(tmp_path, format):
    needs(format)
    texts = [
        plot_text(
            [[str(k + t), f"{k}.5"] for t in range(steps)], 12, n_params=2, header=f"  RUN {k}   2"
        )
        for k, steps in enumerate([3, 0, 2])
    ]
    paths = [str(tmp_path / f"r{k},x.plt") for k in range(3)]  # a comma for CSV to quote
    for path, text in zip(paths, texts):
        Path(path).write_text(text)
    out = tmp_path / f"all{FORMATS[format]}"
    done = lumdex("convert", *paths, "-o", out)
    assert done.returncode == 0, done.stderr
    plots = [lumdex_arrays.read(p) for p in paths]
    columns, meta, units = read_back(out, format)
    assert list(columns) == ["run", *plots[0].names]
    assert columns["run"] == [p for p, plot in zip(paths, plots) for _ in range(plot.n_timesteps)]
    for name in plots[0].names:
        joined = np.concatenate([plot[name] for plot in plots])
        assert np.array_equal(bits(columns[name]), bits(joined))
    if format == "csv":
        return
    assert json.loads(meta.pop("lumdex.headers")) == {
        p: f"  RUN {k}   2" for k, p in enumerate(paths)
    }
    assert meta == {} and units == dict(zip(plots[0].names, plots[0].units))
    if format == "parquet":
        import pyarrow.parquet as pq

        # One row group a file.
        assert pq.ParquetFile(out).metadata.num_row_groups == 3
        assert pq.read_schema(out).field("run").type == pa.dictionary(pa.int32(), pa.string())


@pytest.mark.parametrize(
    "second, args, message",
    [
        (plot_text([["1", "2", "3"]], 12), [], "other parameters than"),
        (
            plot_text([["1", "2"]], 12, names=["    1  PARAM_000  S", "    2  PARAM_001"]),
            [],
            "other units than",
        ),
        (plot_text([["1", "2"]], 12), ["--parameters", "PARAM_009"], "no parameter is named"),
        (plot_text([["1", "2"]], 12), ["--format", "netcdf"], "NetCDF holds one file an output"),
    ],
)
def test_many_files_into_one_refused_before_anything_is_written(tmp_path, second, args, message):
    first = tmp_path / "a.plt"
    first.write_text(plot_text([["1", "2"]], 12))
    (tmp_path / "b.plt").write_text(second)
    out = tmp_path / ("all" if "--format" in args else "all.parquet")
    done = lumdex("convert", first, tmp_path / "b.plt", "-o", out, *args)
    assert done.returncode == 2 and message in done.stderr, done.stderr
    assert sorted(os.listdir(tmp_path)) == ["a.plt", "b.plt"]


def test_parameters_and_timesteps_are_those_of_read(tmp_path):
    path = next(p for p in SAMPLES if p.endswith("sample15.plt"))
    out = tmp_path / "some.parquet"
    done = lumdex(
        "convert", path, "-o", out, "--parameters", "PRESSURE_INLET,0", "--parameters=-1",
        "--timesteps=2:-3",
    )  # fmt: skip
    assert done.returncode == 0, done.stderr
    plot = lumdex_arrays.read(path, parameters=["PRESSURE_INLET", 0, -1], timesteps=slice(2, -3))
    columns, _, _ = read_back(out, "parquet")
    assert list(columns) == list(plot.names) and plot.n_timesteps > 0
    for name in plot.names:
        assert np.array_equal(bits(columns[name]), bits(plot[name]))


def test_an_output_a_file_into_a_folder(tmp_path, special):
    bad = tmp_path / "zz_bad.plt"
    bad.write_text(plot_text([["1.0", "x"]], 12))
    out = tmp_path / "out"
    done = lumdex("convert", SAMPLES[0], bad, special, "-o", f"{out}{os.sep}", "--format", "csv")
    assert done.returncode == 1
    assert done.stderr == f"lumdex convert: {failure(bad)}\n"
    # The good files' outputs stay; none for the damaged one, and no temporary file.
    assert sorted(os.listdir(out)) == ["sample12.csv", "special.csv"]
    columns, _, _ = read_back(out / "special.csv", "csv")
    assert np.array_equal(bits(columns["V2"]), bits(lumdex_arrays.read(special)["V2"]))
    # An existing folder takes Parquet by default; two inputs of one stem are refused.
    assert lumdex("convert", special, "-o", out).returncode == 0
    assert (out / "special.parquet").exists()
    done = lumdex("convert", special, SAMPLES[0], special, "-o", out)
    assert done.returncode == 2 and "would both be written to" in done.stderr


def failure(path: Path) -> lumdex_arrays.PlotFileError:
    with pytest.raises(lumdex_arrays.PlotFileError) as caught:
        lumdex_arrays.read(path)
    return caught.value


def test_a_damaged_file_leaves_the_output_as_it_was(tmp_path):
    bad = tmp_path / "bad.plt"
    bad.write_text(plot_text([["1.0", "2.0"], ["3.0", "x"]], 12))
    for out in [tmp_path / "new.parquet", tmp_path / "old.csv"]:
        if out.suffix == ".csv":
            out.write_text("kept\n")
        done = lumdex("convert", bad, "-o", out)
        assert done.returncode == 1
        assert done.stderr == f"lumdex convert: {failure(bad)}\n"
    assert sorted(os.listdir(tmp_path)) == ["bad.plt", "old.csv"]
    assert (tmp_path / "old.csv").read_text() == "kept\n"


@pytest.mark.parametrize(
    "out, args, message",
    [
        ("out.txt", [], "cannot tell the format of"),
        ("out.csv", ["--format", "arrow"], "--format arrow but"),
        ("out.csv", ["--timesteps", "1:2:3"], "not START:STOP"),
        ("out.csv", ["--parameters", "A,,B"], "an empty name"),
        ("out.csv", ["--parameters", "NOPE"], "no parameter is named 'NOPE'"),
    ],
)
def test_usage_errors(tmp_path, out, args, message):
    done = lumdex("convert", SAMPLES[0], "-o", tmp_path / out, *args)
    assert done.returncode == 2 and message in done.stderr, done.stderr
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize(
    "format, blocked, named",
    [("parquet", ["pyarrow"], "pyarrow"), ("csv", ["pyarrow"], "pyarrow")]
    + [("netcdf", [m], m) for m in ["xarray", "h5netcdf", "h5py"]],
)
def test_a_missing_library_is_named(tmp_path, format, blocked, named):
    # The library blocked is named only where the ones imported before it are there.
    wanted = {"netcdf": ["xarray", "h5netcdf", "h5py"]}.get(format, ["pyarrow"])
    absent = [m for m in wanted if importlib.util.find_spec(m) is None]
    if absent:
        pytest.skip(f"{', '.join(absent)} not installed here (no wheel for this interpreter)")
    out = tmp_path / f"out{FORMATS[format]}"
    done = lumdex("convert", SAMPLES[0], "-o", out, extra_env=blocking(tmp_path / "lib", *blocked))
    assert done.returncode == 1
    title = {"parquet": "Parquet", "csv": "CSV", "netcdf": "NetCDF"}[format]
    assert done.stderr.startswith(f"lumdex convert: writing {title} needs {named}, ")
    assert "pip install 'lumdex[convert]'" in done.stderr
    assert not out.exists()


# ---------------------------------------------------------------------- Ctrl-C


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="watches the child in /proc")
@pytest.mark.parametrize(
    "out, files, when",
    [("big.parquet", 2, "reading"), ("big.csv", 1, "reading"), ("big.csv", 1, "writing")],
)
def test_ctrl_c_leaves_no_partial_output(large_file, tmp_path, out, files, when):
    # Two files into one Parquet output: long enough to be interrupted, a read in threads and
    # a Parquet write being quick.
    ready = reading(large_file) if when == "reading" else appeared(tmp_path, f".{out}.")
    status, err = interrupted(["convert", *[large_file] * files, "-o", out], ready, tmp_path)
    assert status == 130 and b"Traceback" not in err, err
    assert os.listdir(tmp_path) == []


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="watches the child in /proc")
def test_ctrl_c_keeps_the_outputs_completed_in_a_folder(large_file, tmp_path):
    first = tmp_path / "first.plt"
    first.write_text(Path(SAMPLES[0]).read_text())
    status, err = interrupted(
        ["convert", first, large_file, "-o", "out/"], appeared(tmp_path / "out", "first"), tmp_path
    )
    assert status == 130, err
    assert os.listdir(tmp_path / "out") == ["first.parquet"]
    columns, _, _ = read_back(tmp_path / "out" / "first.parquet", "parquet")
    assert np.array_equal(bits(columns["TIME"]), bits(lumdex_arrays.read(first)["TIME"]))
