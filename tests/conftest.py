"""The suite's hooks and fixtures. Helpers that tests import live in tests/support/ (on the
import path through pytest's `pythonpath`): plot-file texts, the binary32 oracle, child
processes, the system's error texts, report parsing and the workloads."""

from __future__ import annotations

import os
import shutil
import subprocess
from pathlib import Path

import pytest
from child_processes import retrying_starts, why_a_preload_cannot_refuse
from system_errors import WINDOWS

try:
    from hypothesis import HealthCheck, settings
except ImportError:  # pragma: no cover - test.sh installs it
    settings = None
else:
    # Derandomized so a failure shows the same example on every run; the
    # failing text is printed by the test itself.
    settings.register_profile(
        "lumdex",
        derandomize=True,
        deadline=None,
        print_blob=True,
        suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow],
    )
    settings.load_profile(os.environ.get("LUMDEX_HYPOTHESIS_PROFILE", "lumdex"))


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: takes long; run with LUMDEX_SLOW=1")
    config.addinivalue_line(
        "markers", "smoke: the checks a release runs against each installed wheel"
    )
    config.addinivalue_line(
        "markers",
        "integration: drives third-party consumers, tools or other "
        "programs; not in the sanitizer and scalar runs",
    )


def pytest_collection_modifyitems(config, items):
    if os.environ.get("LUMDEX_SLOW") == "1":
        return
    skip = pytest.mark.skip(reason="slow; set LUMDEX_SLOW=1")
    for item in items:
        if "slow" in item.keywords:
            item.add_marker(skip)


# --------------------------------------------------------------------------
# Starting processes under Wine


def _under_wine() -> bool:
    import ctypes

    return hasattr(ctypes.WinDLL("ntdll"), "wine_get_version")


if WINDOWS and _under_wine():
    import _winapi

    # Every process the suite starts, through subprocess or multiprocessing, starts here.
    _winapi.CreateProcess = retrying_starts(_winapi.CreateProcess)


# --------------------------------------------------------------------------
# Plot files


def _as_bytes(content: bytes | str) -> bytes:
    return content if isinstance(content, bytes) else content.encode("utf-8")


@pytest.fixture
def write_plot(tmp_path):
    """write_plot(content, name='plot.dat') -> path (str)."""

    def write(content: bytes | str, name: str = "plot.dat") -> str:
        path = tmp_path / name
        path.write_bytes(_as_bytes(content))
        return str(path)

    return write


# Fields that the short ways cannot settle: each goes the general way, so a read takes long
# enough (about 3 ns a byte) without a large file.
SLOW_FIELD = "       1.5e0"


@pytest.fixture(scope="session")
def large_file(tmp_path_factory) -> str:
    """About 100 MB of 40 parameters in slow fields: a read long enough to interrupt."""
    params = 40
    head = f"  ZANDRO PLOT FILE {params}\n" + "".join(
        f"{i + 1:5d}  P{i}  U\n" for i in range(params)
    )
    block = " STEP 1\n" + (SLOW_FIELD * 10 + "\n") * (params // 10)
    path = tmp_path_factory.mktemp("large") / "large.plt"
    with open(path, "w") as f:
        f.write(head)
        for _ in range(20):
            f.write(block * 10_000)
    return str(path)


# --------------------------------------------------------------------------
# Refusing C++ allocations


@pytest.fixture(scope="session")
def refuse_new(tmp_path_factory) -> str:
    """Path of the preload that makes operator new refuse on demand (tests/native/refuse_new.cpp),
    built once per session."""
    import lumdex

    if WINDOWS:
        pytest.skip("refusing operator new takes a preloaded library (LD_PRELOAD): POSIX only")
    if os.environ.get("LUMDEX_SANITIZED_SITE") or "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the sanitizer's runtime, preloaded first, has its own operator new")
    if reason := why_a_preload_cannot_refuse(lumdex.__file__):
        pytest.skip(reason)
    compiler = shutil.which("g++")
    if compiler is None:
        pytest.skip("g++ is not installed")
    out = tmp_path_factory.mktemp("refuse_new") / "refuse_new.so"
    source = Path(__file__).parent / "native" / "refuse_new.cpp"
    built = subprocess.run(
        [compiler, "-std=c++20", "-shared", "-fPIC", "-O2", "-o", str(out), str(source)],
        capture_output=True,
        text=True,
    )
    assert built.returncode == 0, built.stderr
    return str(out)


@pytest.fixture(scope="session")
def native_panic():
    """The NativePanic type, reached through a caught instance."""
    import lumdex

    try:
        lumdex.native_read_zandro(str(Path("/nonexistent-lumdex-dir/x.plt")), 12)
    except BaseException as exc:  # noqa: BLE001 - the type is what we want
        return type(exc)
    pytest.fail("reading a missing file did not fail")
