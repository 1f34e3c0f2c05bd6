"""Many files as one lazy Dask DataFrame: one partition a file, the values those of `read`, only
the columns used read, the paths in a categorical "run" column; on a real cluster of worker
processes too, where a damaged file raises its PlotFileError."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import lumdex_arrays
import numpy as np
import pytest
from plot_files import plot_text

# Not every interpreter that runs the suite has a wheel of dask or pandas.
dd = pytest.importorskip(
    "dask.dataframe", reason="dask[dataframe] is not installed for this interpreter"
)
import dask  # noqa: E402
import lumdex_arrays.dask  # noqa: E402

NAMES = ["    1  TIME  S", "    2  PRESSURE  PA", "    3  REAC"]


def write_runs(folder: Path, count: int) -> list[Path]:
    paths = []
    for run in range(count):
        blocks = [
            [f"{t}.{run}", f"{run}.{t}E+05", "nan" if t == run else f"-{t}"] for t in range(3 + run)
        ]
        paths.append(folder / f"run{run}.plt")
        paths[-1].write_text(plot_text(blocks, 12, names=NAMES), encoding="utf-8")
    return paths


def write_damaged(folder: Path) -> Path:
    """A file with the runs' parameters whose second block holds a field that is no number."""
    path = folder / "damaged.plt"
    path.write_text(
        plot_text([["0", "1", "2"], ["1", "1.0.0", "2"]], 12, names=NAMES), encoding="utf-8"
    )
    return path


def bits(values):
    return np.asarray(values, dtype=np.float32).view(np.uint32)


@pytest.fixture(autouse=True)
def in_process():
    with dask.config.set(scheduler="synchronous"):
        yield


def check_frame(frame, paths, names):
    """The computed frame is the files' reads, one after the other, each row with its path."""
    assert list(frame.columns) == ["run", *names]
    assert frame["run"].dtype == "category"
    assert list(frame["run"].cat.categories) == [str(p) for p in paths]
    start = 0
    for path in paths:
        plot = lumdex_arrays.read(path)
        rows = frame.iloc[start : start + plot.n_timesteps]
        assert (rows["run"] == str(path)).all()
        for name in names:
            assert rows[name].dtype == np.float32
            assert np.array_equal(bits(rows[name]), bits(plot[name]))
        start += plot.n_timesteps
    assert start == len(frame)


def test_one_partition_a_file_with_the_values_of_read(tmp_path):
    paths = write_runs(tmp_path, 3)
    frame = lumdex_arrays.dask.read_dataframe(paths)
    assert frame.npartitions == 3
    assert list(frame.columns) == ["run", "TIME", "PRESSURE", "REAC"]
    check_frame(frame.compute(), paths, ["TIME", "PRESSURE", "REAC"])


@pytest.mark.parametrize(
    "parameters, names",
    [
        (["REAC", 0], ["REAC", "TIME"]),
        ([-2], ["PRESSURE"]),
        ([], []),
    ],
)
def test_parameters_chosen_as_read_chooses_them(tmp_path, parameters, names):
    paths = [str(p) for p in write_runs(tmp_path, 2)]
    check_frame(lumdex_arrays.dask.read_dataframe(paths, parameters).compute(), paths, names)


def test_only_the_columns_used_are_read(tmp_path, monkeypatch):
    paths = write_runs(tmp_path, 3)
    frame = lumdex_arrays.dask.read_dataframe(paths)
    asked = []
    real = lumdex_arrays.dask.read
    monkeypatch.setattr(
        lumdex_arrays.dask, "read", lambda *a, **k: asked.append(k["parameters"]) or real(*a, **k)
    )
    sums = frame.groupby("run", observed=True)["PRESSURE"].sum().compute()
    assert asked == [["PRESSURE"]] * 3
    assert list(sums.index) == [str(p) for p in paths]
    asked.clear()
    # The paths alone still need each file's count of timesteps, but none of its values.
    runs = frame["run"].compute()
    assert len(runs) == sum(lumdex_arrays.read(p).n_timesteps for p in paths)
    assert asked == [[]] * 3


@pytest.mark.parametrize(
    "paths, parameters, error, match",
    [
        ([], None, ValueError, "at least one path"),
        (["run0.plt"], ["NOT_IN_FILE"], KeyError, "NOT_IN_FILE"),
        (["run0.plt"], [7], IndexError, "7"),
        (["missing.plt"], None, lumdex_arrays.PlotFileNotFoundError, "missing.plt"),
    ],
)
def test_refused_when_the_frame_is_made(tmp_path, paths, parameters, error, match):
    write_runs(tmp_path, 1)
    with pytest.raises(error, match=match):
        lumdex_arrays.dask.read_dataframe([tmp_path / p for p in paths], parameters)


def test_a_parameter_named_run_is_refused(tmp_path):
    path = tmp_path / "run.plt"
    path.write_text(plot_text([["1", "2"]], 12, names=["    1  TIME", "    2  run"]))
    with pytest.raises(ValueError, match="'run'"):
        lumdex_arrays.dask.read_dataframe([path])
    assert list(lumdex_arrays.dask.read_dataframe([path], ["TIME"]).columns) == ["run", "TIME"]


def test_damaged_file_raises_its_error_when_computed(tmp_path):
    paths = write_runs(tmp_path, 2)
    damaged = write_damaged(tmp_path)
    frame = lumdex_arrays.dask.read_dataframe([*paths, damaged], ["TIME"])
    with pytest.raises(lumdex_arrays.PlotFileError) as info:
        frame.compute()
    assert info.value.path == str(damaged)


CLUSTER = """\
import os
import sys
import lumdex_arrays, lumdex_arrays.dask
import numpy as np
from dask.distributed import Client, LocalCluster

def main():
    paths, damaged = sys.argv[1:-1], sys.argv[-1]
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, Client(cluster) as client:
        frame = lumdex_arrays.dask.read_dataframe(paths).compute()
        for path in paths:
            plot = lumdex_arrays.read(path)
            rows = frame[frame["run"] == path]
            for name in plot.names:
                assert np.array_equal(rows[name].to_numpy().view(np.uint32),
                                      plot[name].view(np.uint32)), (path, name)
        workers = set(client.run(os.getpid).values())
        print(len(frame), "rows;", len(workers), "worker processes")
        try:
            lumdex_arrays.dask.read_dataframe([*paths, damaged]).compute()
        except lumdex_arrays.PlotFileError as error:
            print(type(error).__name__, error.path == damaged, error)


# The workers start as new processes, which import this script again.
if __name__ == "__main__":
    main()
"""


@pytest.mark.integration
def test_on_a_local_cluster_of_worker_processes(tmp_path):
    paths = write_runs(tmp_path, 4)
    damaged = write_damaged(tmp_path)
    script = tmp_path / "cluster.py"
    script.write_text(CLUSTER, encoding="utf-8")
    # In a process of its own, so that a cluster that hangs fails the test, bounded in time.
    result = subprocess.run(
        [sys.executable, str(script), *map(str, paths), str(damaged)],
        capture_output=True,
        text=True,
        timeout=120,
        cwd=tmp_path,
        stdin=subprocess.DEVNULL,
        env={**os.environ, "PYTHONWARNINGS": ""},
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    rows = sum(lumdex_arrays.read(p).n_timesteps for p in paths)
    assert lines[0] == f"{rows} rows; 2 worker processes"
    assert lines[1].startswith(f"PlotFileError True {damaged}:"), lines
    assert len(lines) == 2
