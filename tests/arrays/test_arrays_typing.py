"""lumdex_arrays is typed: mypy --strict and pyright's strict mode find nothing in the installed
package, and both see its signatures in a caller's code and flag wrong arguments."""

from __future__ import annotations

import json
import os
import re
import shutil
import sys
from pathlib import Path

import lumdex_arrays
import pytest
from type_checkers import pyright_can_run_offline, run_tool

PACKAGE = Path(lumdex_arrays.__file__).parent

# Python code only: the sanitizer run has nothing to look at here, and the checkers are slow
# under it.
pytestmark = [
    pytest.mark.integration,
    pytest.mark.skipif(
        bool(os.environ.get("LUMDEX_SANITIZED_SITE")), reason="type checks run in the plain suite"
    ),
]

PROBE = """\
import lumdex_arrays

plot = lumdex_arrays.read("run.plt", parameters=["TIME", 3])
reveal_type(plot["TIME"])
reveal_type(lumdex_arrays.info("run.plt").width)
try:
    lumdex_arrays.read(b"run.plt", 12, progress=lambda done, total: None)
except lumdex_arrays.PlotFileError as error:
    reveal_type(error.line)
lumdex_arrays.read("run.plt", "12")
lumdex_arrays.read("run.plt", parameters=3)
reveal_type(lumdex_arrays.read_many(["a.plt", b"b.plt"], workers=2))
reveal_type(lumdex_arrays.read_many(["a.plt"], errors="return"))
for index, result in lumdex_arrays.iter_many(["a.plt"], progress=lambda done, total: None):
    reveal_type(result)
lumdex_arrays.read_many(["a.plt"], workers="2")
lumdex_arrays.iter_many(["a.plt"], progress=lambda done: None)
reveal_type(plot.column(-1))
reveal_type(dict(plot))
reveal_type(plot.to_numpy())
plot[3]
plot.to_pandas(index=1.5)
"""
FAILURE = "Plot | PlotFileError | LookupError | ValueError"
COLUMN = "ndarray[tuple[Any, ...], dtype[float32]]"
REVEALED = [
    COLUMN,
    "int | None",
    "int | None",
    "list[Plot]",
    f"list[{FAILURE}]",
    "Plot",
    COLUMN,
    f"dict[str, {COLUMN}]",
    COLUMN,
]
WRONG_LINES = {10, 11, 16, 17, 21, 22}
# The checkers name a class by the module that defines it, or not at all.
MODULES = re.compile(r"\b(?:builtins|numpy|lumdex_arrays\._\w+)\.")


@pytest.fixture
def probe(tmp_path):
    path = tmp_path / "probe.py"
    path.write_text(PROBE, encoding="utf-8")
    return path


def needs_the_converters():
    # The package's signatures name pyarrow's and polars' types: a checker that finds neither
    # reports them as missing, where a user would install them with the package's extras.
    for name in ("pyarrow", "polars"):
        pytest.importorskip(name, reason=f"{name} is not installed for this interpreter")


def test_mypy_strict(probe):
    pytest.importorskip("mypy")
    needs_the_converters()
    cache = str(probe.parent / "cache")
    package = run_tool(
        [
            "mypy",
            "--strict",
            "--no-incremental",
            "--cache-dir",
            cache,
            "--python-executable",
            sys.executable,
            "-p",
            "lumdex_arrays",
        ],
        probe.parent,
    )
    assert package.returncode == 0, package.stdout
    result = run_tool(
        [
            "mypy",
            "--strict",
            "--no-incremental",
            "--cache-dir",
            cache,
            "--python-executable",
            sys.executable,
            "--hide-error-context",
            "--no-error-summary",
            probe.name,
        ],
        probe.parent,
    )
    lines = result.stdout.splitlines()
    revealed = [
        MODULES.sub("", line.split(": note: Revealed type is ", 1)[1].strip('"'))
        for line in lines
        if ": note: Revealed type is " in line
    ]
    assert revealed == REVEALED, result.stdout
    errors = [line for line in lines if ": error: " in line]
    assert {int(line.split(":")[1]) for line in errors} == WRONG_LINES, result.stdout


def test_pyright_strict(probe):
    needs_the_converters()
    if not pyright_can_run_offline():
        pytest.skip("pyright, or the node.js it runs on, is not installed")
    # pyright takes only relative paths to check, and skips those under a dot folder (.venv):
    # a copy of the installed package, then.
    strict = probe.parent / "strict"
    shutil.copytree(PACKAGE, strict / "lumdex_arrays")
    (strict / "pyrightconfig.json").write_text(
        json.dumps({"typeCheckingMode": "strict", "include": ["lumdex_arrays"]})
    )
    package = run_tool(
        ["pyright", "--pythonpath", sys.executable, "--outputjson"],
        strict,
        PYRIGHT_PYTHON_IGNORE_WARNINGS="1",
    )
    summary = json.loads(package.stdout)["summary"]
    assert summary["filesAnalyzed"] >= 6 and summary["errorCount"] == 0, package.stdout
    result = run_tool(
        ["pyright", "--pythonpath", sys.executable, "--outputjson", probe.name],
        probe.parent,
        PYRIGHT_PYTHON_IGNORE_WARNINGS="1",
    )
    diagnostics = json.loads(result.stdout)["generalDiagnostics"]
    infos = [
        MODULES.sub("", d["message"].split(" is ", 1)[1].strip('"'))
        for d in diagnostics
        if d["severity"] == "information"
    ]
    assert infos == REVEALED, diagnostics
    errors = [d for d in diagnostics if d["severity"] == "error"]
    assert {d["range"]["start"]["line"] + 1 for d in errors} == WRONG_LINES, diagnostics
