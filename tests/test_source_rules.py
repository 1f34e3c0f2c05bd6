"""The sources keep the project's layering and formatting rules."""

import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent


def test_layering_and_api_rules():
    run = subprocess.run(
        [sys.executable, str(ROOT / "tools" / "check_sources.py"), str(ROOT)],
        capture_output=True,
        text=True,
    )
    assert run.returncode == 0, run.stdout


def test_check_catches_a_violation(tmp_path):
    (tmp_path / "src" / "reader").mkdir(parents=True)
    (tmp_path / "src" / "reader" / "bad.cpp").write_text(
        '#include <Python.h>\nvoid f() { PyErr_Fetch(a, b, c); }\n#include <unistd.h>\n'
    )
    run = subprocess.run(
        [sys.executable, str(ROOT / "tools" / "check_sources.py"), str(tmp_path)],
        capture_output=True,
        text=True,
    )
    assert run.returncode == 1
    assert run.stdout.splitlines() == [
        "src/reader/bad.cpp:1: Python.h outside src/module/",
        "src/reader/bad.cpp:2: PyErr_Fetch is not used in this project",
        "src/reader/bad.cpp:3: operating-system header outside src/platform/",
    ]


def clang_format():
    found = shutil.which("clang-format", path=str(pathlib.Path(sys.executable).parent))
    return found or shutil.which("clang-format")


@pytest.mark.skipif(clang_format() is None, reason="clang-format is not installed")
def test_sources_are_clang_formatted():
    files = sorted(
        str(p) for p in ROOT.glob("*/**/*") if p.suffix in {".cpp", ".hpp"} and ".venv" not in p.parts
        and "build" not in p.parts
    )
    run = subprocess.run(
        [clang_format(), "--dry-run", "--Werror", *files], capture_output=True, text=True
    )
    assert run.returncode == 0, run.stderr[:4000]
