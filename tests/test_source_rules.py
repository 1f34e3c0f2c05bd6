"""The sources keep the project's layering and formatting rules."""

import pathlib
import shutil
import subprocess
import sys

import pytest

# Tools over the sources, not the build.
pytestmark = pytest.mark.integration

ROOT = pathlib.Path(__file__).resolve().parent.parent


def test_layering_and_api_rules():
    run = run_check(ROOT)
    assert run.returncode == 0, run.stdout


def run_check(root, *options):
    return subprocess.run(
        [sys.executable, str(ROOT / "tools" / "check_sources.py"), str(root), *options],
        capture_output=True,
        text=True,
    )


@pytest.mark.parametrize(
    "path, text, options, expected",
    [
        (
            "src/reader/bad.cpp",
            '#include <Python.h>\nvoid f() { PyErr_Fetch(a, b, c); }\n#include <unistd.h>\n',
            (),
            [
                "src/reader/bad.cpp:1: Python.h outside the bindings (src/module/, src/arrays/)",
                "src/reader/bad.cpp:2: PyErr_Fetch is not used in this project",
                "src/reader/bad.cpp:3: operating-system header outside src/platform/",
            ],
        ),
        # A layer reaching above itself, or across beyond the one header it may use.
        ("src/report/bad.cpp", '#include "module/py_ref.hpp"\n', (),
         ["src/report/bad.cpp:1: src/report/ may not include module/py_ref.hpp"]),
        ("src/report/bad.cpp", '#include "reader/line_reader.hpp"\n', (),
         ["src/report/bad.cpp:1: src/report/ may not include reader/line_reader.hpp"]),
        ("src/reader/bad.cpp", '#include "report/failure_message.hpp"\n', (),
         ["src/reader/bad.cpp:1: src/reader/ may not include report/failure_message.hpp"]),
        ("src/platform/posix/bad.cpp", '#include "reader/utf8.hpp"\n', (),
         ["src/platform/posix/bad.cpp:1: src/platform/ may not include reader/utf8.hpp"]),
        # The Windows headers belong to the platform layer as the POSIX ones do.
        ("src/report/bad.cpp", '#include <windows.h>\n#include <winternl.h>\n', (),
         ["src/report/bad.cpp:1: operating-system header outside src/platform/",
          "src/report/bad.cpp:2: operating-system header outside src/platform/"]),
        ("src/platform/windows/good.cpp", '#include <windows.h>\n#include <winternl.h>\n', (), []),
        # A binding folder, and only one, may include Python.h and any layer; --binding names
        # the folders in place of BINDING_FOLDERS.
        ("src/other/bad.cpp", '#include <Python.h>\n', (),
         ["src/other/bad.cpp:1: Python.h outside the bindings (src/module/, src/arrays/)"]),
        ("src/arrays/bad.cpp", '#include <Python.h>\n', ("--binding", "src/module/"),
         ["src/arrays/bad.cpp:1: Python.h outside the bindings (src/module/)"]),
        ("src/arrays/good.cpp", '#include <Python.h>\n#include "report/failure_message.hpp"\n',
         (), []),
    ],
)
def test_check_catches_a_violation(tmp_path, path, text, options, expected):
    (tmp_path / path).parent.mkdir(parents=True)
    (tmp_path / path).write_text(text)
    run = run_check(tmp_path, *options)
    assert run.returncode == (1 if expected else 0), run.stdout
    assert run.stdout.splitlines() == expected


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


def test_generated_unicode_tables_are_current(tmp_path):
    generator = ROOT / "tools" / "gen_unicode_tables.py"
    run = subprocess.run([sys.executable, str(generator), "--check"], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    # A hand edit of the generated file is what the check is for.
    edited = tmp_path / "unicode_tables.cpp"
    edited.write_text((ROOT / "src" / "report" / "unicode_tables.cpp").read_text()
                      .replace("{0x000020, 0x00007E}", "{0x000020, 0x00007F}"))
    run = subprocess.run([sys.executable, str(generator), "--check", "--output", str(edited)],
                         capture_output=True, text=True)
    assert run.returncode == 1 and "out of date" in run.stderr
