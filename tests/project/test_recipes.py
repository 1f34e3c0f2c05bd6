"""docs/recipes.md tells the truth: each recipe runs as shown over a folder of generated runs,
and what it makes holds the values, names and units that `read` gives."""

from __future__ import annotations

import math
import re
from pathlib import Path

import lumdex_arrays
import numpy as np
import pytest
from plot_files import plot_text

pytestmark = pytest.mark.integration

RECIPES = (Path(__file__).resolve().parents[2] / "docs" / "recipes.md").read_text(encoding="utf-8")
NAMES = ["    1  TIME  S", "    2  PRESSURE  PA", "    3  TEMP  K"]
RUNS = 3


def recipe(name: str) -> str:
    match = re.search(
        re.escape(f"<!-- recipe: {name} -->") + r"\n```python\n(.*?)```", RECIPES, re.DOTALL
    )
    assert match, name
    return match.group(1)


def test_every_recipe_is_run():
    assert set(re.findall(r"<!-- recipe: (.+?) -->", RECIPES)) == set(CONSUMERS)


@pytest.fixture
def runs(tmp_path, monkeypatch):
    """runs/run{k}.plt, the same length each; run 1 has a NaN temperature."""
    folder = tmp_path / "runs"
    folder.mkdir()
    for k in range(RUNS):
        blocks = [
            [f"{t}.{k}5", f"{k}.{t}25E+05", "nan" if (k, t) == (1, 2) else f"{300 + k * t}"]
            for t in range(5)
        ]
        (folder / f"run{k}.plt").write_text(plot_text(blocks, 12, names=NAMES), encoding="utf-8")
    monkeypatch.chdir(tmp_path)
    # As the recipes name them: by pathlib, in the system's own form.
    return [str(Path("runs") / f"run{k}.plt") for k in range(RUNS)]


def bits(values):
    return np.asarray(values, dtype=np.float32).view(np.uint32)


def peaks(paths, name):
    # NaN above every number, as in SQL engines; pandas and xarray skip it.
    return {path: float(np.nanmax(lumdex_arrays.read(path)[name])) for path in paths}


def check_long_frame(scope, paths):
    frame = scope["frame"]
    assert frame["run"].dtype == "category" and list(frame["run"].cat.categories) == paths
    for path in paths:
        rows = frame[frame["run"] == path]
        plot = lumdex_arrays.read(path)
        for name in plot.names:
            assert np.array_equal(bits(rows[name]), bits(plot[name]))


def check_lazy_frame(scope, paths):
    assert scope["peaks"].to_dict() == pytest.approx(peaks(paths, "PRESSURE"))


def check_parquet(scope, paths):
    plot = lumdex_arrays.read(paths[0])
    assert scope["units"] == {"TIME": "S", "PRESSURE": "PA", "TEMP": "K"}
    for name in plot.names:
        assert np.array_equal(bits(scope["table"][name].to_numpy()), bits(plot[name]))


def check_axes(scope, paths):
    ax = scope["ax"]
    assert (ax.get_xlabel(), ax.get_ylabel()) == ("TIME [S]", "PRESSURE [PA]")
    assert Path("pressure.png").read_bytes().startswith(b"\x89PNG\r\n\x1a\n")
    scope["plt"].close(scope["fig"])


def check_xarray(scope, paths):
    peak = scope["peak"]
    assert list(peak["run"].values) == [Path(p).stem for p in paths]
    assert peak.values.tolist() == pytest.approx(list(peaks(paths, "PRESSURE").values()))


def check_duckdb(scope, paths):
    hottest = scope["hottest"]
    assert hottest["run"].tolist() == paths
    found = hottest["peak"].tolist()
    # The NaN of run 1 reaches DuckDB as a NaN, the largest of its values.
    assert math.isnan(found[1])
    assert [found[0], found[2]] == [peaks(paths, "TEMP")[p] for p in (paths[0], paths[2])]


CONSUMERS = {
    "long frame": (["pandas"], check_long_frame),
    "lazy frame": (["dask.dataframe"], check_lazy_frame),
    "parquet": (["pyarrow.parquet"], check_parquet),
    "axes": (["matplotlib"], check_axes),
    "xarray": (["xarray", "dask"], check_xarray),
    "duckdb": (["duckdb", "pyarrow"], check_duckdb),
}


@pytest.mark.parametrize("name", CONSUMERS)
def test_recipe_runs_as_shown(name, runs):
    needs, check = CONSUMERS[name]
    for module in needs:
        # Not every interpreter that runs the suite has a wheel of each consumer.
        pytest.importorskip(module, reason=f"{module} is not installed for this interpreter")
    if name == "axes":
        import matplotlib

        matplotlib.use("Agg")
    scope: dict[str, object] = {"__name__": "__recipe__"}
    exec(compile(recipe(name), f"docs/recipes.md ({name})", "exec"), scope)
    check(scope, runs)
