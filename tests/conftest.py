"""Shared helpers for the lumdex suite: plot-file builders, an exact binary32
oracle, subprocess runner and descriptor counting; the system's error texts
come from system_errors."""

from __future__ import annotations

import functools
import math
import os
import shutil
import struct
import subprocess
import sys
import textwrap
import time
from fractions import Fraction
from pathlib import Path

import pytest

from system_errors import (FILE_NOT_FOUND, PATH_NOT_FOUND, WINDOWS,  # noqa: F401 - for the tests
                           directory_error, os_error, system_text)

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
    config.addinivalue_line("markers", "smoke: the checks a release runs against each installed wheel")


def pytest_collection_modifyitems(config, items):
    if os.environ.get("LUMDEX_SLOW") == "1":
        return
    skip = pytest.mark.skip(reason="slow; set LUMDEX_SLOW=1")
    for item in items:
        if "slow" in item.keywords:
            item.add_marker(skip)


# --------------------------------------------------------------------------
# Starting processes under Wine

# Wine on a loaded machine now and then fails to start a process with ERROR_INTERNAL_ERROR,
# which says nothing of the program: such a start is tried again, a few times, a moment apart.
# Any other failure to start is the test's own.
WINE_START_FAILURE = 1359


def retrying_starts(create_process, tries: int = 5, pause: float = 0.2):
    """`create_process` tried again while it fails with WINE_START_FAILURE, `tries` times at
    most in all."""

    @functools.wraps(create_process)
    def create(*args, **kwargs):
        attempt = 1
        while True:
            try:
                return create_process(*args, **kwargs)
            except OSError as error:
                if getattr(error, "winerror", None) != WINE_START_FAILURE or attempt >= tries:
                    raise
            time.sleep(pause * attempt)
            attempt += 1

    return create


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
    head = f"  ZANDRO PLOT FILE {params}\n" + "".join(f"{i + 1:5d}  P{i}  U\n"
                                                   for i in range(params))
    block = " STEP 1\n" + (SLOW_FIELD * 10 + "\n") * (params // 10)
    path = tmp_path_factory.mktemp("large") / "large.plt"
    with open(path, "w") as f:
        f.write(head)
        for _ in range(20):
            f.write(block * 10_000)
    return str(path)


def field(text: str, width: int) -> str:
    """A value right-aligned in a field of `width` bytes (UTF-8 length)."""
    pad = width - len(text.encode("utf-8"))
    assert pad >= 0, (text, width)
    return " " * pad + text


def value_lines(values: list[str], width: int) -> list[str]:
    """The value lines of one block: at most 10 fields to a line."""
    return ["".join(field(v, width) for v in values[j:j + 10]) for j in range(0, len(values), 10)]


def plot_text(blocks: list[list[str]], width: int, *, n_params: int | None = None,
              header: str | None = None, names: list[str] | None = None,
              head: str = " STEP", eol: str = "\n", final_eol: bool = True) -> str:
    """A whole plot file: header, parameter lines, one block per entry of
    `blocks` (each a list with one value text per parameter)."""
    if n_params is None:
        n_params = len(blocks[0])
    if header is None:
        header = f"  ZANDRO PLOT FILE   {n_params}"
    if names is None:
        names = [f"{i + 1:5d}  PARAM_{i:03d}" for i in range(n_params)]
    lines = [header, *names]
    for b, values in enumerate(blocks):
        assert len(values) == n_params
        lines.append(f"{head} {b}" if head else "")
        lines.extend(value_lines(values, width))
    text = eol.join(lines)
    return text + eol if final_eol else text


def e_format(x: float, width: int) -> str:
    """The text a plot writer puts in a field: 5 or 9 digits after the point."""
    return f"{x:.{5 if width == 12 else 8}E}"


# --------------------------------------------------------------------------
# Exact binary32 oracle

F32_INF = 0x7F800000
F32_SIGN = 0x80000000


def f32_bits(x: float) -> int:
    """Bits of a double that is exactly a binary32 value (NaN included)."""
    (d,) = struct.unpack("<Q", struct.pack("<d", x))
    if math.isnan(x):
        mant = d & ((1 << 52) - 1)
        assert mant & ((1 << 29) - 1) == 0, f"NaN payload not from binary32: {d:#018x}"
        return ((d >> 63) << 31) | (0xFF << 23) | (mant >> 29)
    (bits,) = struct.unpack("<I", struct.pack("<f", x))
    (back,) = struct.unpack("<f", struct.pack("<I", bits))
    assert back == x and math.copysign(1, back) == math.copysign(1, x), f"{x!r} is not binary32"
    return bits


def bits_to_float(bits: int) -> float:
    """The binary32 bit pattern widened to a Python float."""
    return struct.unpack("<f", struct.pack("<I", bits))[0]


def _round_half_even(num: int, den: int) -> int:
    q, r = divmod(num, den)
    if 2 * r > den or (2 * r == den and q & 1):
        q += 1
    return q


def fraction_to_f32_bits(value: Fraction, negative: bool) -> int:
    """Round |value| once to the nearest binary32 (ties to even), apply sign."""
    sign = F32_SIGN if negative else 0
    m = abs(value)
    if m == 0:
        return sign
    n, d = m.numerator, m.denominator
    e = n.bit_length() - d.bit_length()  # 2^e <= m < 2^(e+1), maybe off by one
    if (n < (d << e)) if e >= 0 else ((n << -e) < d):
        e -= 1
    if e < -126:
        # Subnormal range: units of 2^-149; a carry into 2^23 is the
        # smallest normal, which the same encoding gives.
        q = _round_half_even(n << 149, d)
        return sign | q
    shift = e - 23  # q = m / 2^shift in [2^23, 2^24)
    q = _round_half_even(n, d << shift) if shift >= 0 else _round_half_even(n << -shift, d)
    if q == 1 << 24:
        q >>= 1
        e += 1
    if e > 127:
        return sign | F32_INF
    return sign | ((e + 127) << 23) | (q - (1 << 23))


def bits_to_fraction(bits: int) -> Fraction:
    """Exact value of a finite non-negative binary32 bit pattern."""
    exp, mant = bits >> 23, bits & 0x7FFFFF
    if exp == 0:
        return Fraction(mant, 1 << 149)
    return Fraction(mant | 0x800000) * Fraction(2) ** (exp - 150)


def decimal_text(value: Fraction) -> str:
    """Exact decimal text of a dyadic fraction (finite expansion)."""
    n, d = value.numerator, value.denominator
    k = d.bit_length() - 1
    assert d == 1 << k and n >= 0
    digits = str(n * 5 ** k).rjust(k + 1, "0")
    return digits[:len(digits) - k] + ("." + digits[len(digits) - k:] if k else "")


def decimal_parts(text: str) -> tuple[bool, int, int] | None:
    """(negative, D, E) with the text's value = D * 10^E, by the value
    grammar; None when the text is not a plain decimal."""
    negative = False
    s = text
    if s[:1] in ("+", "-"):
        negative = s[0] == "-"
        s = s[1:]
    mant, exp = s, 0
    for marker in ("e", "E"):
        if marker in s:
            mant, _, exp_text = s.partition(marker)
            if exp_text[:1] in ("+", "-"):
                sign, body = exp_text[0], exp_text[1:]
            else:
                sign, body = "+", exp_text
            if not body or not body.isascii() or not body.isdigit():
                return None
            exp = int(body) if sign == "+" else -int(body)
            break
    whole, point, frac = mant.partition(".")
    for part in (whole, frac):
        if part and not (part.isascii() and part.isdigit()):
            return None
    if not whole and not frac:
        return None
    digits = (whole + frac).lstrip("0")
    return negative, int(digits) if digits else 0, exp - len(frac)


def expected_bits(text: str) -> int:
    """The binary32 bits of a decimal text, exactly rounded."""
    parts = decimal_parts(text)
    assert parts is not None, text
    negative, D, E = parts
    sign = F32_SIGN if negative else 0
    if D == 0:
        return sign
    L = len(str(D))
    if L - 1 + E >= 39:  # >= 1e39
        return sign | F32_INF
    if L + E <= -46:  # < 1e-46 < 2^-150
        return sign
    value = Fraction(D) * Fraction(10) ** E
    return fraction_to_f32_bits(value, negative)


# --------------------------------------------------------------------------
# Processes and descriptors

# Python's text streams on Windows write "\r\n" for "\n", while the module writes its bytes as
# they are: children write "\n" there too, so that the tests compare the same bytes everywhere.
_PLAIN_LINE_ENDS = ("import sys as _s; _s.stdout.reconfigure(newline='\\n'); "
                    "_s.stderr.reconfigure(newline='\\n'); del _s\n")


def run_py(code: str, env: dict | None = None, extra_env: dict | None = None,
           timeout: float = 60) -> tuple[int, bytes, bytes]:
    """Run a snippet in a fresh interpreter; real fds 1 and 2 are pipes."""
    if env is None:
        env = {k: v for k, v in os.environ.items() if k != "LUMDEX_BACKTRACE"}
    if extra_env:
        env = {**env, **extra_env}
    code = textwrap.dedent(code)
    if WINDOWS:
        code = _PLAIN_LINE_ENDS + code
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True,
                          env=env, timeout=timeout, stdin=subprocess.DEVNULL)
    return proc.returncode, proc.stdout, proc.stderr


def open_fds() -> set[int]:
    """Open descriptors of this process, the listing's own included (it is
    the lowest free one, so a leak shows there too)."""
    return {int(name) for name in os.listdir("/proc/self/fd")}


def held_open(path: str) -> bool:
    """Whether a handle holds the file open, on Windows, where a process's handles are not
    listed: a new one that shares nothing is refused then (a sharing violation)."""
    import _winapi

    generic_read, no_sharing = 0x80000000, 0
    try:
        handle = _winapi.CreateFile(path, generic_read, no_sharing, 0, _winapi.OPEN_EXISTING, 0, 0)
    except OSError as error:
        if error.winerror == 32:
            return True
        raise
    _winapi.CloseHandle(handle)
    return False


# --------------------------------------------------------------------------
# Refusing C++ allocations

def links_libstdcxx_dynamically(module_file: str) -> bool:
    ldd = shutil.which("ldd")
    if ldd is None:
        pytest.skip("ldd is not installed: cannot tell how libstdc++ is linked")
    listing = subprocess.run([ldd, module_file], capture_output=True, text=True).stdout
    return "libstdc++" in listing


@pytest.fixture(scope="session")
def refuse_new(tmp_path_factory) -> str:
    """Path of the preload that makes operator new refuse on demand (tests/native/refuse_new.cpp),
    built once per session."""
    import lumdex

    if WINDOWS:
        pytest.skip("refusing operator new takes a preloaded library (LD_PRELOAD): POSIX only")
    if os.environ.get("LUMDEX_SANITIZED_SITE") or "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the sanitizer's runtime, preloaded first, has its own operator new")
    if not links_libstdcxx_dynamically(lumdex.__file__):
        pytest.skip("libstdc++ is linked into the module: its requests would not reach a preload")
    compiler = shutil.which("g++")
    if compiler is None:
        pytest.skip("g++ is not installed")
    out = tmp_path_factory.mktemp("refuse_new") / "refuse_new.so"
    source = Path(__file__).parent / "native" / "refuse_new.cpp"
    built = subprocess.run([compiler, "-std=c++20", "-shared", "-fPIC", "-O2", "-o", str(out),
                            str(source)], capture_output=True, text=True)
    assert built.returncode == 0, built.stderr
    return str(out)


# --------------------------------------------------------------------------
# Calling the module

def read_panic(path: str, width: int) -> str:
    """Call the reader expecting NativePanic; return its message."""
    import lumdex

    with pytest.raises(BaseException) as info:
        lumdex.native_read_zandro(path, width)
    exc = info.value
    assert type(exc).__module__ == "native_runtime" and type(exc).__name__ == "NativePanic", repr(exc)
    assert len(exc.args) == 1 and type(exc.args[0]) is str
    return exc.args[0]


@pytest.fixture(scope="session")
def native_panic():
    """The NativePanic type, reached through a caught instance."""
    import lumdex

    try:
        lumdex.native_read_zandro(str(Path("/nonexistent-lumdex-dir/x.plt")), 12)
    except BaseException as exc:  # noqa: BLE001 - the type is what we want
        return type(exc)
    pytest.fail("reading a missing file did not fail")


def check_result_shape(result, n_params: int, n_steps: int):
    assert type(result) is tuple and len(result) == 2
    first, others = result
    assert type(first) is list and type(others) is list
    assert len(first) == n_steps and len(others) == n_params - 1
    for col in [first, *others]:
        assert type(col) is list and len(col) == n_steps
        assert all(type(v) is float for v in col)

