"""Type checkers find the installed stubs: they see native_read_zandro's parameters and result
and flag wrong arguments. Each checker runs in a subprocess on a small file outside the tree."""

from __future__ import annotations

import importlib.util
import json
import sys

import pytest
from type_checkers import pyright_can_run_offline, run_tool

PROBE = """\
import lumdex

first, others = lumdex.native_read_zandro("run.plt", 12)
reveal_type(lumdex.native_read_zandro)
reveal_type(first)
reveal_type(others)
lumdex.native_read_zandro(n_digits=15, file_path="run.plt")
lumdex.native_read_zandro("run.plt", "12")
lumdex.native_read_zandro("run.plt", digits=12)
"""
WRONG_LINES = {8, 9}
pytestmark = pytest.mark.integration

SIGNATURE = "(file_path: str, n_digits: SupportsIndex) -> tuple[list[float], list[list[float]]]"


@pytest.fixture
def probe(tmp_path):
    path = tmp_path / "probe.py"
    path.write_text(PROBE, encoding="utf-8")
    return path


def test_mypy_sees_signature_and_flags_wrong_arguments(probe):
    if importlib.util.find_spec("mypy") is None:
        pytest.skip("mypy is not installed")
    result = run_tool(
        [
            "mypy",
            "--no-incremental",
            "--cache-dir",
            str(probe.parent / "cache"),
            "--python-executable",
            sys.executable,
            "--hide-error-context",
            "--no-error-summary",
            probe.name,
        ],
        probe.parent,
    )
    lines = result.stdout.splitlines()
    # Older mypy releases spell out the modules of builtins and typing names.
    revealed = [
        line.split(": note: Revealed type is ", 1)[1]
        .replace("builtins.", "")
        .replace("typing.", "")
        for line in lines
        if ": note: Revealed type is " in line
    ]
    assert revealed == [f'"def {SIGNATURE}"', '"list[float]"', '"list[list[float]]"'], result.stdout
    errors = [line for line in lines if ": error: " in line]
    assert {int(line.split(":")[1]) for line in errors} == WRONG_LINES, result.stdout
    assert any('expected "SupportsIndex"' in line for line in errors)
    assert any('Unexpected keyword argument "digits"' in line for line in errors)
    assert result.returncode == 1


def test_pyright_sees_signature_and_flags_wrong_arguments(probe):
    if not pyright_can_run_offline():
        pytest.skip("pyright, or the node.js it runs on, is not installed")
    result = run_tool(
        ["pyright", "--pythonpath", sys.executable, "--outputjson", probe.name],
        probe.parent,
        PYRIGHT_PYTHON_IGNORE_WARNINGS="1",
    )
    report = json.loads(result.stdout)
    diagnostics = report["generalDiagnostics"]
    infos = [d["message"] for d in diagnostics if d["severity"] == "information"]
    assert infos == [
        f'Type of "lumdex.native_read_zandro" is "{SIGNATURE}"',
        'Type of "first" is "list[float]"',
        'Type of "others" is "list[list[float]]"',
    ], diagnostics
    errors = [d for d in diagnostics if d["severity"] == "error"]
    # pyright counts lines from 0.
    assert {d["range"]["start"]["line"] + 1 for d in errors} == WRONG_LINES, diagnostics
    assert {d.get("rule") for d in errors} == {"reportArgumentType", "reportCallIssue"}
    assert result.returncode == 1
