"""The interpreters a build is for: a version the suite has not run on stops the configuration,
naming those it has."""

from __future__ import annotations

import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def cmake():
    found = shutil.which("cmake", path=str(pathlib.Path(sys.executable).parent))
    return found or shutil.which("cmake")


@pytest.mark.skipif(cmake() is None, reason="cmake is not installed")
@pytest.mark.parametrize(
    "version, refused",
    [
        ("3.13.0", False),
        ("3.14.10", False),
        ("3.15.2", False),
        ("3.12.9", True),
        ("3.16.0", True),
        ("3.130.1", True),
        ("4.13.0", True),
    ],
)
def test_the_version_gate(tmp_path, version, refused):
    script = tmp_path / "gate.cmake"
    script.write_text(
        f'include("{(ROOT / "cmake" / "python_versions.cmake").as_posix()}")\n'
        f'lumdex_check_python_version("{version}")\n'
    )
    run = subprocess.run([cmake(), "-P", str(script)], capture_output=True, text=True)
    assert (run.returncode != 0) == refused, run.stderr
    if refused:
        message = " ".join(run.stderr.split())
        assert (
            "lumdex is tested on CPython 3.13, 3.14 and 3.15 (and the free-threaded 3.13t "
            f"and 3.14t), not on CPython {version}"
        ) in message, run.stderr
