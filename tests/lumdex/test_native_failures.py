"""Failure paths that Python code cannot reach, driven by the native probe
(tests/native/failure_probe.cpp) built against the same sources as the module."""

import os
import re
import signal
import subprocess
from pathlib import Path

import pytest
from report_parsing import BRIEF, FULL, NOTE
from system_errors import WINDOWS

# The probe is a program of its own: the suite's build makes it, the sanitizer and scalar builds
# do not.
pytestmark = pytest.mark.integration

PROBE_SOURCE = "tests/native/failure_probe.cpp"
HEAD = re.compile(rb"\nthread '<unnamed>' \((\d+)\) panicked at ([\w./-]+):(\d+):(\d+):\n")
CONVERTED = "the failure being converted: " + "x" * 300


@pytest.fixture(scope="module")
def probe():
    if WINDOWS:
        pytest.skip("the probe, which embeds the interpreter, is built and run on Linux only")
    # Built with the module, in its build tree (LUMDEX_NATIVE_TESTS, install_lumdex_with_probe
    # in tools/venv.sh, which tools/test.sh runs).
    where = os.environ.get("LUMDEX_FAILURE_PROBE")
    if not where:
        pytest.skip("LUMDEX_FAILURE_PROBE names no probe: run tools/test.sh")
    path = Path(where)
    assert path.is_file() and os.access(path, os.X_OK), f"no failure probe at {path}"
    return path


def run_probe(probe, case, backtrace=None):
    env = {k: v for k, v in os.environ.items() if k != "LUMDEX_BACKTRACE"}
    if backtrace is not None:
        env["LUMDEX_BACKTRACE"] = backtrace
    return subprocess.run([str(probe), case], capture_output=True, env=env, timeout=120)


def reports(err: bytes) -> list[tuple[bytes, bytes]]:
    """(source file, message and tail) of each report, in order."""
    heads = list(HEAD.finditer(err))
    assert heads and heads[0].start() == 0, err[:500]
    found = []
    for m, nxt in zip(heads, heads[1:] + [None]):
        end = len(err) if nxt is None else nxt.start()
        found.append((m.group(2), err[m.end() : end]))
    return found


def test_description_of_python_exceptions(probe):
    done = run_probe(probe, "describe")
    assert done.returncode == 0, done.stdout + done.stderr
    lines = dict(line.split(" ", 1) for line in done.stdout.decode().splitlines())
    tb = (
        'Some("Traceback (most recent call last):\\n'
        '  File \\"<string>\\", line 9, in <module>\\n'
        '  File \\"<string>\\", line 7, in raiser\\n")'
    )
    assert lines["traceback"] == (
        "PyErr { type: <class 'ValueError'>, value: ValueError('bad\\tvalue \"q\"'), "
        f"traceback: {tb} }}"
    )
    assert (
        lines["none"] == "PyErr { type: <class 'KeyError'>, value: KeyError('k'), traceback: None }"
    )
    assert lines["bad-repr"] == (
        "PyErr { type: <class '__main__.BadRepr'>, "
        "value: <unprintable BadRepr object>, traceback: None }"
    )
    assert lines["odd-type"] == (
        "PyErr { type: <unprintable Meta object>, value: OddType(), traceback: None }"
    )
    assert lines["surrogate-repr"] == (
        "PyErr { type: <class '__main__.SurrogateRepr'>, "
        "value: odd \ufffd\ufffd\ufffd repr, traceback: None }"
    )
    assert re.fullmatch(
        r"PyErr \{ type: <class 'ValueError'>, value: ValueError\('bad\\tvalue \"q\"'\), "
        r"traceback: Some\(\"<unformattable <traceback object at 0x[0-9a-f]+>>\"\) \}",
        lines["unformattable"],
    ), lines["unformattable"]
    # Each failed repr() and the failed traceback went to the unraisable hook with its object.
    assert lines["hooked"] == (
        "[('RuntimeError', 'BadRepr'), ('RuntimeError', 'Meta'), ('OSError', 'traceback')]"
    )


def test_exception_type_refused_then_created(probe):
    done = run_probe(probe, "type-retry")
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.decode().splitlines() == [
        "refused Failed to initialize new exception type.: PyErr { type: <class 'MemoryError'>, "
        "value: MemoryError(), traceback: None }",
        "created <class 'native_runtime.NativePanic'>",
        "same",
    ]


def test_taking_exceptions(probe):
    done = run_probe(probe, "take")
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.decode().splitlines() == [
        "none pending: SystemError('attempted to fetch exception but none was set')",
        "raised: NativePanic('PyObject pointer is null')",
        "hooked: [\"ValueError('pending')\"]",
        "refused: MemoryError('memory allocation failed')",
    ]
    ((location, rest),) = reports(done.stderr)
    assert location == b"tests/native/failure_probe.cpp"
    assert rest == b"PyObject pointer is null\n" + NOTE + b"memory allocation failed\n"


@pytest.mark.parametrize("backtrace", [None, "1"])
def test_failure_while_converting_aborts_at_the_boundary(probe, backtrace):
    done = run_probe(probe, "ffi-boundary", backtrace)
    assert done.returncode == -signal.SIGABRT, done.stdout + done.stderr
    assert done.stdout == b""
    (loc1, first), (loc2, second), (loc3, third) = reports(done.stderr)
    converted = CONVERTED.encode() + b"\xff\n"  # not UTF-8, so it cannot become a str
    assert loc1 == PROBE_SOURCE.encode()
    assert first.startswith(converted)
    assert loc2 == b"src/bindings/lumdex/native_panic.cpp"
    assert second.startswith(b"PyObject pointer is null\n")
    if backtrace is None:
        assert first == converted + NOTE and second == b"PyObject pointer is null\n"
    else:
        assert BRIEF.fullmatch(first.split(b"\n", 1)[1]) and BRIEF.fullmatch(
            second.split(b"\n", 1)[1]
        )
    # The boundary's own report always has the full trace, and nothing follows it.
    assert loc3 == PROBE_SOURCE.encode()
    message = b"uncaught panic at ffi boundary\n"
    assert third.startswith(message) and FULL.fullmatch(third[len(message) :]), third


@pytest.mark.parametrize("backtrace", [None, "1"])
def test_memory_refused_while_converting_ends_in_memory_error(probe, backtrace):
    done = run_probe(probe, "refused-conversion", backtrace)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.decode().splitlines() == ["raised: MemoryError()"]
    # The report was written before the str was refused; nothing else follows it.
    ((location, rest),) = reports(done.stderr)
    assert location == PROBE_SOURCE.encode()
    assert rest.startswith(CONVERTED.encode() + b"\n")
    tail = rest[len(CONVERTED) + 1 :]
    assert tail == NOTE if backtrace is None else BRIEF.fullmatch(tail), rest


def test_failure_in_a_function_that_cannot_unwind(probe):
    done = run_probe(probe, "cannot-unwind")
    assert done.returncode == -signal.SIGABRT, done.stdout + done.stderr
    assert done.stdout == b""
    (loc1, first), (loc2, second) = reports(done.stderr)
    assert first == CONVERTED.encode() + b"\n" + NOTE
    assert loc2 == PROBE_SOURCE.encode()
    assert second == (
        b"panic in a function that cannot unwind\nthread caused non-unwinding panic. aborting.\n"
    )


def test_foreign_exception_at_a_boundary(probe):
    done = run_probe(probe, "foreign")
    assert done.returncode == -signal.SIGABRT, done.stdout + done.stderr
    assert (done.stdout, done.stderr) == (
        b"",
        b"fatal runtime error: a foreign exception reached a binding boundary, aborting\n",
    )


@pytest.mark.parametrize("backtrace", [None, "1"])
def test_reports_from_threads_without_the_interpreter_lock(probe, backtrace):
    done = run_probe(probe, "concurrent-reports", backtrace)
    assert done.returncode == 0, done.stderr[-2000:]
    found = reports(done.stderr)
    assert len(found) == 8 * 400
    long_body, short_body = b"L" * 700 + b"\n", b"short\nmessage\n"
    counts = {long_body: 0, short_body: 0}
    tails = []
    for _, rest in found:
        body = long_body if rest.startswith(long_body) else short_body
        assert rest.startswith(body), rest[:800]
        counts[body] += 1
        tails.append(rest[len(body) :])
    assert counts == {long_body: 1600, short_body: 1600}
    if backtrace is None:
        assert tails.count(NOTE) == 1 and tails.count(b"") == len(tails) - 1
    else:
        assert all(BRIEF.fullmatch(t) for t in tails)
