"""The scripts in examples/: their output agrees with what the module returns."""

from __future__ import annotations

import csv
import importlib
import math
import struct
import subprocess
import sys
from pathlib import Path

import lumdex
import lumdex_arrays
import pytest
from system_errors import WINDOWS

# Scripts in subprocesses and the libraries they drive: the native code is the same as elsewhere.
pytestmark = pytest.mark.integration

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
SAMPLES = sorted((EXAMPLES / "data").glob("*.plt"))
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def run_example(
    script: str, *arguments: str, cwd: Path | None = None, check: bool = True
) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, str(EXAMPLES / script), *arguments],
        cwd=cwd,
        capture_output=True,
        text=True,
        check=check,
        timeout=120,
        stdin=subprocess.DEVNULL,
    )


def as_f32(text: str) -> float:
    try:
        return struct.unpack("<f", struct.pack("<f", float(text)))[0]
    except OverflowError:
        return math.copysign(math.inf, float(text))


def same_value(text: str, value: float) -> bool:
    """The printed text reads back as exactly this binary32 value."""
    if math.isnan(value):
        return text == "nan"
    parsed = as_f32(text)
    return parsed == value and math.copysign(1, parsed) == math.copysign(1, value)


def width_of(path: Path) -> int:
    return 15 if "15" in path.stem else 12


def write_plot(path: Path, values: list[list[str]], n_params: int, width: int = 12) -> Path:
    lines = [
        f"  ZANDRO PLOT FILE   {n_params}",
        *(f"{i + 1:5d}  NAME_{i}" for i in range(n_params)),
    ]
    for step, row in enumerate(values):
        lines.append(f" STEP {step}")
        lines.extend(
            "".join(v.rjust(width) for v in row[j : j + 10]) for j in range(0, len(row), 10)
        )
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")
    return path


def parse_summary(output: str) -> dict[str, tuple[str, list[list[str]]]]:
    """File name -> (title line, table rows without the heading)."""
    tables = {}
    for block in output.strip().split("\n\n"):
        title, heading, *rows = block.splitlines()
        assert heading.split() == ["parameter", "count", "min", "max", "first", "last"]
        tables[title.split(":")[0]] = (title, [r.split() for r in rows])
    return tables


def check_table(title: str, rows: list[list[str]], path: Path, width: int) -> None:
    first, others = lumdex.native_read_zandro(str(path), width)
    columns = [first, *others]
    assert title == (
        f"{path.name}: {len(columns)} parameters, {len(first)} timesteps, {width}-byte fields"
    )
    assert [int(r[0]) for r in rows] == list(range(len(columns)))
    for (_, count, low, high, head, tail), column in zip(rows, columns):
        assert int(count) == len(column)
        numbers = [v for v in column if not math.isnan(v)]
        if not column:
            assert (low, high, head, tail) == ("-", "-", "-", "-")
            continue
        if numbers:
            assert same_value(low, min(numbers)) and same_value(high, max(numbers))
        else:
            assert (low, high) == ("nan", "nan")
        assert same_value(head, column[0]) and same_value(tail, column[-1])


@pytest.mark.smoke
def test_summary_of_bundled_samples():
    tables = parse_summary(run_example("summary.py").stdout)
    assert sorted(tables) == [p.name for p in SAMPLES]
    for path in SAMPLES:
        check_table(*tables[path.name], path, width_of(path))


def test_summary_of_given_files(tmp_path):
    special = write_plot(
        tmp_path / "special.plt",
        [
            ["0", "nan", "-0", "1e-45", "3.4028235e38"],
            ["0.25", "nan", "-inf", "0.1", "-12.5"],
            ["0.5", "nan", "2", "-1e-45", "7"],
        ],
        5,
    )
    wide = write_plot(
        tmp_path / "wide.dat", [["1.5", "123456789"], ["2", "-0.000123456789"]], 2, 15
    )
    empty = write_plot(tmp_path / "empty.plt", [], 3)
    tables = parse_summary(run_example("summary.py", str(special), f"{wide}:15", str(empty)).stdout)
    check_table(*tables["special.plt"], special, 12)
    check_table(*tables["wide.dat"], wide, 15)
    check_table(*tables["empty.plt"], empty, 12)
    # Printed as short as the value allows.
    assert tables["special.plt"][1][4][1:] == [
        "3",
        "-12.5",
        "3.4028235e+38",
        "3.4028235e+38",
        "7.0",
    ]


def test_summary_of_damaged_file_fails_with_reader_message(tmp_path):
    damaged = tmp_path / "damaged.plt"
    damaged.write_text("H 2\na\nb\nS\n 0.00000E+00\n", encoding="utf-8")
    result = run_example("summary.py", str(damaged), check=False)
    assert result.returncode != 0 and result.stdout == ""
    assert (
        "native_runtime.NativePanic: byte index 24 is out of bounds of ` 0.00000E+00`"
        in result.stderr
    )


def png_size(data: bytes) -> tuple[int, int]:
    assert data[:8] == PNG_SIGNATURE and data[12:16] == b"IHDR"
    return struct.unpack(">II", data[16:24])


@pytest.fixture
def matplotlib_present():
    pytest.importorskip("matplotlib")


@pytest.mark.usefixtures("matplotlib_present")
def test_plot_writes_png(tmp_path):
    sample = EXAMPLES / "data" / "sample12.plt"
    out = tmp_path / "chosen.png"
    result = run_example("plot.py", str(sample), "-p", "1", "11", "-o", str(out))
    assert result.stdout == f"wrote {out}\n"
    two_panels = png_size(out.read_bytes())
    # Without -o the PNG lands in the working directory under the file's stem.
    run_example("plot.py", f"{sample}:12", "-p", "1", "6", "11", cwd=tmp_path)
    three_panels = png_size((tmp_path / "sample12.png").read_bytes())
    assert two_panels[0] == three_panels[0] > 0
    assert three_panels[1] > two_panels[1] > 0


@pytest.mark.usefixtures("matplotlib_present")
@pytest.mark.parametrize(
    "arguments, message",
    [
        (["-p", "0"], "parameters are 1 to 11, not [0]"),
        (["-p", "3", "12"], "parameters are 1 to 11, not [12]"),
    ],
)
def test_plot_refuses_parameters_outside_file(tmp_path, arguments, message):
    result = run_example(
        "plot.py",
        str(EXAMPLES / "data" / "sample12.plt"),
        *arguments,
        "-o",
        str(tmp_path / "x.png"),
        check=False,
    )
    assert result.returncode != 0 and message in result.stderr
    assert not (tmp_path / "x.png").exists()


@pytest.fixture
def convert(monkeypatch):
    pytest.importorskip("numpy")
    monkeypatch.syspath_prepend(str(EXAMPLES))
    return importlib.import_module("convert")


@pytest.mark.parametrize("path", SAMPLES, ids=lambda p: p.name)
def test_to_numpy_holds_every_value(convert, path):
    import numpy as np

    first, others = lumdex.native_read_zandro(str(path), width_of(path))
    array = convert.to_numpy(path, width_of(path))
    assert array.dtype == np.float32 and array.shape == (len(first), 1 + len(others))
    assert array[:, 0].tolist() == first
    assert [array[:, j + 1].tolist() for j in range(len(others))] == others


def test_to_numpy_of_file_without_timesteps(convert, tmp_path):
    assert convert.to_numpy(write_plot(tmp_path / "empty.plt", [], 4), 12).shape == (0, 4)


def test_to_pandas_names_columns_by_parameter_lines(convert, tmp_path):
    pytest.importorskip("pandas")
    path = tmp_path / "named.plt"
    path.write_bytes(
        b"H 3\r\n  1  TIME   S\r\n\r\n  3  TIME   S\r\nS\r\n         0.5        -2.0         1e3\r\n"
    )
    frame = convert.to_pandas(path, 12)
    # Numbers dropped, units apart, an empty line named by its index, a repeat made unique.
    assert list(frame.columns) == ["TIME", "parameter 1", "TIME.1"]
    assert frame.to_numpy().tolist() == [[0.5, -2.0, 1000.0]]


def test_convert_writes_csv_that_reads_back_exactly(tmp_path):
    pytest.importorskip("pandas")
    path = EXAMPLES / "data" / "sample15.plt"
    result = run_example("convert.py", str(path), "--csv", str(tmp_path))
    assert "sample15.plt: array of shape (20, 35), float32" in result.stdout
    with open(tmp_path / "sample15.csv", newline="", encoding="utf-8") as file:
        heading, *rows = list(csv.reader(file))
    assert heading[:2] == ["TIME", "QUALITY_OUTLET"] and len(heading) == 35
    first, others = lumdex.native_read_zandro(str(path), 15)
    assert [[as_f32(v) for v in row] for row in rows] == [list(r) for r in zip(first, *others)]


@pytest.mark.skipif(
    WINDOWS,
    reason="dask[distributed] and pandas are not installed in the "
    "Windows CPython (numpy needs a C runtime function Wine lacks), and Wine's "
    "pipes stall worker processes given several tasks at once",
)
def test_cluster_reads_a_folder_on_two_worker_processes(tmp_path):
    pytest.importorskip(
        "distributed",
        reason="dask[distributed] is not installed (it has no wheel for some interpreters)",
    )
    pytest.importorskip("pandas", reason="pandas is not installed")
    import numpy as np

    folder = tmp_path / "runs"
    folder.mkdir()
    paths = [
        write_plot(
            folder / f"run{k:02d}.plt",
            [[f"{t * 0.5}", f"{k}.{t}", f"-{t}e{k % 5}"] for t in range(k % 7)],
            3,
            15 if k % 3 == 0 else 12,
        )
        for k in range(50)
    ]
    damaged = paths[17]
    damaged.write_text(damaged.read_text().replace("17.2", "17,2"), encoding="utf-8")
    result = run_example(
        "cluster.py",
        str(folder),
        "--workers",
        "2",
        "--arrays",
        str(tmp_path / "arrays"),
        "--csv",
        str(tmp_path / "table.csv"),
        check=False,
    )
    # The damaged file is reported with its path and place; the exit status says so.
    assert result.returncode == 1, result.stderr
    error = (
        f"{damaged}:10: Could not parse line: ParseFloatError {{ kind: Invalid }} "
        "(timestep 2, parameter 1)"
    )
    assert result.stdout.splitlines() == ["50 files: 49 read, 1 damaged", f"  {error}"]
    with open(tmp_path / "table.csv", newline="", encoding="utf-8") as file:
        rows = list(csv.DictReader(file))
    assert [row["path"] for row in rows] == [str(path) for path in paths]
    for path, row in zip(paths, rows):
        if path == damaged:
            assert row["error"] == error and row["timesteps"] == ""
            assert not (tmp_path / "arrays" / f"{path.stem}.npy").exists()
            continue
        plot = lumdex_arrays.read(path)
        assert (row["parameters"], row["timesteps"], row["width"], row["error"]) == (
            "3",
            str(plot.n_timesteps),
            "" if plot.width is None else str(plot.width),
            "",
        )
        if plot.n_timesteps:
            assert as_f32(row["last time"]) == plot.column(0)[-1]
        values = np.load(tmp_path / "arrays" / f"{path.stem}.npy")
        assert values.tobytes() == plot.to_numpy().tobytes()
