"""Plots in xarray: `to_xarray` over the columns with no copy, and the backend that
`xarray.open_dataset(..., engine="lumdex")` and `open_mfdataset` find by its entry point."""

from __future__ import annotations

import io
from pathlib import Path

import lumdex_arrays
import numpy as np
import pytest
from plot_files import plot_text

# Not every interpreter that runs the suite has a wheel of xarray.
xr = pytest.importorskip("xarray", reason="xarray is not installed for this interpreter")

NAMES = ["    1  TIME  S", "    2  PRESSURE  PA", "    3  REAC"]
BLOCKS = [["0.0", "1.01325E+05", "-0.0"], ["2.5E-01", "nan", "-inf"], ["5.0E-01", "1e-45", "3"]]
TEXT = plot_text(BLOCKS, 12, names=NAMES)
HEADER = "  ZANDRO PLOT FILE   3"


def bits(values):
    return np.asarray(values, dtype=np.float32).view(np.uint32)


def test_dataset_over_the_columns_without_a_copy(write_plot):
    plot = lumdex_arrays.read(write_plot(TEXT))
    ds = plot.to_xarray()
    assert dict(ds.sizes) == {"timestep": 3}
    assert list(ds.coords) == ["TIME"] and list(ds.data_vars) == ["PRESSURE", "REAC"]
    assert ds.attrs == {"header": HEADER, "labels": NAMES}
    assert {n: ds[n].attrs for n in plot.names} == {
        "TIME": {"units": "S"},
        "PRESSURE": {"units": "PA"},
        "REAC": {"units": ""},
    }
    for name in plot.names:
        assert ds[name].dims == ("timestep",) and ds[name].dtype == np.float32
        assert np.shares_memory(ds[name].values, plot[name])
        assert np.array_equal(bits(ds[name].values), bits(plot[name]))
    # The columns stay read-only through xarray.
    with pytest.raises(ValueError):
        ds["PRESSURE"].values[0] = 1


@pytest.mark.parametrize(
    "parameters, coord, coords, data_vars",
    [
        (None, None, [], ["TIME", "PRESSURE", "REAC"]),
        (None, "REAC", ["REAC"], ["TIME", "PRESSURE"]),
        # Parameter 0 not kept: no coordinate by default.
        (["REAC", "PRESSURE"], ..., [], ["REAC", "PRESSURE"]),
        ([2, 0], ..., ["TIME"], ["REAC"]),
    ],
)
def test_coordinate_choice(write_plot, parameters, coord, coords, data_vars):
    plot = lumdex_arrays.read(write_plot(TEXT), parameters=parameters)
    ds = plot.to_xarray() if coord is ... else plot.to_xarray(coord=coord)
    assert (list(ds.coords), list(ds.data_vars)) == (coords, data_vars)


def test_coordinate_not_kept_is_refused(write_plot):
    plot = lumdex_arrays.read(write_plot(TEXT), parameters=["PRESSURE"])
    with pytest.raises(KeyError, match="TIME"):
        plot.to_xarray(coord="TIME")
    with pytest.raises(TypeError, match="coord"):
        plot.to_xarray(coord=0)


def test_open_dataset_is_to_xarray(write_plot):
    path = write_plot(TEXT)
    expected = lumdex_arrays.read(path).to_xarray()
    for source in (path, Path(path)):
        with xr.open_dataset(source, engine="lumdex") as ds:
            xr.testing.assert_identical(ds.load(), expected)
    with open(path, "rb") as file:
        xr.testing.assert_identical(xr.open_dataset(file, engine="lumdex").load(), expected)
    with xr.open_dataset(path, engine="lumdex", parameters=[1], coord=None, width=12) as ds:
        xr.testing.assert_identical(
            ds.load(), lumdex_arrays.read(path, parameters=[1]).to_xarray(coord=None)
        )


@pytest.mark.parametrize(
    "drop, coords, data_vars",
    [
        (["REAC", "NOT_IN_FILE"], ["TIME"], ["PRESSURE"]),
        ("PRESSURE", ["TIME"], ["REAC"]),
        # The coordinate dropped: nothing takes its place.
        (["TIME"], [], ["PRESSURE", "REAC"]),
    ],
)
def test_drop_variables_leaves_parameters_unread(write_plot, monkeypatch, drop, coords, data_vars):
    path = write_plot(TEXT)
    asked = []
    real = lumdex_arrays._read.read
    monkeypatch.setattr(
        lumdex_arrays._read, "read", lambda *a, **k: asked.append(k["parameters"]) or real(*a, **k)
    )
    ds = xr.open_dataset(path, engine="lumdex", drop_variables=drop).load()
    assert (list(ds.coords), list(ds.data_vars)) == (coords, data_vars)
    assert asked == [coords + data_vars]
    for name in coords + data_vars:
        assert np.array_equal(bits(ds[name].values), bits(lumdex_arrays.read(path)[name]))
    # A file object is read once: the dropped parameters are left out afterwards.
    with open(path, "rb") as file:
        ds = xr.open_dataset(file, engine="lumdex", drop_variables=drop).load()
    assert (list(ds.coords), list(ds.data_vars)) == (coords, data_vars)


@pytest.mark.parametrize(
    "name, content, opens",
    [
        ("run.plt", TEXT, True),
        ("no_suffix", TEXT, True),
        ("run.nc", TEXT, True),
        ("words.plt", "  PLOT FILE +2 \r\nA\nB\n", True),
        ("table.csv", "time,pressure\n0,1\n", False),
        ("numbers.csv", "1,2,3\n", False),
        ("empty.plt", "", False),
        ("binary.nc", b"CDF\x01\x00\x00\x00\x00 1\n", False),
        ("latin1.plt", b"\xe9t\xe9 2\n", False),
        ("too_many.plt", "H 4294967296\n", False),
    ],
)
def test_guess_can_open_from_the_header_line(write_plot, name, content, opens):
    path = write_plot(content, name)
    backend = xr.backends.list_engines()["lumdex"]
    assert backend.guess_can_open(path) is opens
    assert backend.guess_can_open(io.BytesIO(Path(path).read_bytes())) is opens


def test_open_dataset_finds_the_engine_without_being_told(write_plot):
    path = write_plot(TEXT, "run.out")
    xr.testing.assert_identical(xr.open_dataset(path).load(), lumdex_arrays.read(path).to_xarray())


def test_damaged_file_raises_its_error(write_plot):
    path = write_plot("H 2\na\nb\nS\n 0.00000E+00\n", "damaged.plt")
    with pytest.raises(lumdex_arrays.PlotFileError) as info:
        xr.open_dataset(path, engine="lumdex")
    assert info.value.path == path


def test_open_mfdataset_over_runs_with_dask(tmp_path):
    pytest.importorskip("dask", reason="dask is not installed for this interpreter")
    paths = []
    for run in range(3):
        blocks = [[f"{t}.{run}5", f"{run}{t}", str(-run)] for t in range(4)]
        paths.append(tmp_path / f"run{run}.plt")
        paths[-1].write_text(plot_text(blocks, 12, names=NAMES), encoding="utf-8")
    with xr.open_mfdataset(
        paths, engine="lumdex", combine="nested", concat_dim="run", parallel=True
    ) as ds:
        assert dict(ds.sizes) == {"run": 3, "timestep": 4}
        assert ds["PRESSURE"].chunks is not None
        loaded = ds.load()
    for run, path in enumerate(paths):
        plot = lumdex_arrays.read(path)
        for name in plot.names:
            assert np.array_equal(bits(loaded[name].isel(run=run).values), bits(plot[name]))
