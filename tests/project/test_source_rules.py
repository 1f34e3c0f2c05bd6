"""The sources keep the project's layering and formatting rules."""

import os
import pathlib
import shutil
import subprocess
import sys

import pytest

# Tools over the sources, not the build.
pytestmark = pytest.mark.integration

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_layering_and_api_rules():
    run = run_check(ROOT)
    assert run.returncode == 0, run.stdout


def run_check(root):
    return subprocess.run(
        [sys.executable, str(ROOT / "tools" / "check_sources.py"), str(root)],
        capture_output=True,
        text=True,
    )


BINDINGS = "Python.h outside the bindings (src/bindings/)"


@pytest.mark.parametrize(
    "path, text, expected",
    [
        (
            "src/reader/bad.cpp",
            "#include <Python.h>\nvoid f() { PyErr_Fetch(a, b, c); }\n#include <unistd.h>\n",
            [
                f"src/reader/bad.cpp:1: {BINDINGS}",
                "src/reader/bad.cpp:2: PyErr_Fetch is not used in this project",
                "src/reader/bad.cpp:3: operating-system header outside src/platform/",
            ],
        ),
        # A layer reaching above itself: the order is platform, text, failure, reader, bindings.
        (
            "src/failure/bad.cpp",
            '#include "bindings/py_ref.hpp"\n',
            ["src/failure/bad.cpp:1: src/failure/ may not include bindings/py_ref.hpp"],
        ),
        (
            "src/failure/bad.cpp",
            '#include "reader/line_reader.hpp"\n',
            ["src/failure/bad.cpp:1: src/failure/ may not include reader/line_reader.hpp"],
        ),
        (
            "src/text/bad.cpp",
            '#include "failure/read_failure.hpp"\n',
            ["src/text/bad.cpp:1: src/text/ may not include failure/read_failure.hpp"],
        ),
        (
            "src/platform/posix/bad.cpp",
            '#include "text/utf8.hpp"\n',
            ["src/platform/posix/bad.cpp:1: src/platform/ may not include text/utf8.hpp"],
        ),
        (
            "src/reader/good.cpp",
            '#include "failure/read_failure.hpp"\n#include "text/utf8.hpp"\n#include "platform/result.hpp"\n',
            [],
        ),
        # The Windows headers belong to the platform layer as the POSIX ones do.
        (
            "src/failure/bad.cpp",
            "#include <windows.h>\n#include <winternl.h>\n",
            [
                "src/failure/bad.cpp:1: operating-system header outside src/platform/",
                "src/failure/bad.cpp:2: operating-system header outside src/platform/",
            ],
        ),
        ("src/platform/windows/good.cpp", "#include <windows.h>\n#include <winternl.h>\n", []),
        # A binding may include Python.h, every layer, the shared binding headers and its own
        # folder, never the other binding; a file outside the layers is a finding of its own.
        (
            "src/other/bad.cpp",
            "#include <Python.h>\n",
            [
                "src/other/bad.cpp: outside the layers (src/platform/, src/text/, src/failure/, "
                "src/reader/, src/bindings/)",
                f"src/other/bad.cpp:1: {BINDINGS}",
            ],
        ),
        (
            "src/bindings/arrays/good.cpp",
            '#include <Python.h>\n#include "failure/failure_message.hpp"\n'
            '#include "bindings/py_ref.hpp"\n#include "bindings/arrays/values.hpp"\n',
            [],
        ),
        (
            "src/bindings/arrays/bad.cpp",
            '#include "bindings/lumdex/boundary.hpp"\n',
            [
                "src/bindings/arrays/bad.cpp:1: src/bindings/ may not include bindings/lumdex/boundary.hpp"
            ],
        ),
    ],
)
def test_check_catches_a_violation(tmp_path, path, text, expected):
    (tmp_path / path).parent.mkdir(parents=True)
    (tmp_path / path).write_text(text)
    run = run_check(tmp_path)
    assert run.returncode == (1 if expected else 0), run.stdout
    assert run.stdout.splitlines() == expected


def clang_format():
    found = shutil.which("clang-format", path=str(pathlib.Path(sys.executable).parent))
    return found or shutil.which("clang-format")


@pytest.mark.skipif(clang_format() is None, reason="clang-format is not installed")
def test_sources_are_clang_formatted():
    files = sorted(
        str(p)
        for p in ROOT.glob("*/**/*")
        if p.suffix in {".cpp", ".hpp"}
        and not any(part.startswith(".venv") for part in p.parts)
        and "build" not in p.parts
    )
    run = subprocess.run(
        [clang_format(), "--dry-run", "--Werror", *files], capture_output=True, text=True
    )
    assert run.returncode == 0, run.stderr[:4000]


def ruff():
    found = shutil.which("ruff", path=str(pathlib.Path(sys.executable).parent))
    return found or shutil.which("ruff")


@pytest.mark.skipif(ruff() is None, reason="ruff is not installed")
@pytest.mark.parametrize("command", [["check"], ["format", "--check"]], ids=["lint", "format"])
def test_python_is_ruff_clean(command):
    run = subprocess.run(
        [ruff(), *command, "--no-cache", "--quiet", str(ROOT)],
        capture_output=True,
        text=True,
        cwd=ROOT,
    )
    assert run.returncode == 0, run.stdout[:4000] + run.stderr[:2000]


def unicode_version(python: str) -> str | None:
    run = subprocess.run(
        [python, "-c", "import unicodedata; print(unicodedata.unidata_version)"],
        capture_output=True,
        text=True,
    )
    return run.stdout.strip() if run.returncode == 0 else None


def python_of_the_tables() -> str | None:
    """An interpreter whose unicodedata is the Unicode version the tables were made from (they
    stay as they are when a newer Python's database moves on)."""
    from gen_unicode_tables import UNICODE_VERSION

    candidates = [sys.executable, os.environ.get("PYTHON"), shutil.which("python3.13")]
    return next((c for c in candidates if c and unicode_version(c) == UNICODE_VERSION), None)


def test_generated_unicode_tables_are_current(tmp_path):
    python = python_of_the_tables()
    if python is None:
        pytest.skip(
            "no interpreter here has the Unicode version the tables were made from "
            "(the run on 3.13 checks them)"
        )
    generator = ROOT / "tools" / "gen_unicode_tables.py"
    run = subprocess.run([python, str(generator), "--check"], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    # A hand edit of the generated file is what the check is for.
    edited = tmp_path / "unicode_tables.cpp"
    edited.write_text(
        (ROOT / "src" / "text" / "unicode_tables.cpp")
        .read_text()
        .replace("{0x000020, 0x00007E}", "{0x000020, 0x00007F}")
    )
    run = subprocess.run(
        [python, str(generator), "--check", "--output", str(edited)], capture_output=True, text=True
    )
    assert run.returncode == 1 and "out of date" in run.stderr
