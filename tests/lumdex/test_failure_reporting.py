"""Failure reports on standard error, the NativePanic type, failures resumed from
Python code, and the failures of the module's execution step."""

import os
import re
import subprocess
import sys
import textwrap

import lumdex
import pytest
from child_processes import run_py
from interpreters import needs_object_allocator_refusing_under_limit
from report_parsing import (
    CHILD,
    MISSING,
    NOT_FOUND,
    NOTE,
    brief_names,
    child_result,
    split_reports,
    tail_kind,
)
from system_errors import WINDOWS

# --------------------------------------------------------------------------
# The backtrace switch


@pytest.mark.parametrize(
    "setting,kind",
    [
        (None, "note"),
        ("0", "note"),
        ("1", "brief"),
        ("FULL", "brief"),
        ("", "brief"),
        ("00", "brief"),
        ("full", "full"),
    ],
)
def test_backtrace_switch(setting, kind):
    code = (
        CHILD
        + f"""
    fail({MISSING!r}, 12)
    fail({MISSING!r}, 15)
    done()
    """
    )
    extra = None if setting is None else {"LUMDEX_BACKTRACE": setting}
    rc, out, err = run_py(code, extra_env=extra)
    assert rc == 0, err
    info = child_result(out)
    assert info["messages"] == [NOT_FOUND, NOT_FOUND]
    reports = split_reports(err, info["messages"], info["tid"])
    kinds = [tail_kind(tail) for _, tail in reports]
    if kind == "note":
        assert kinds == ["note", "none"]
        return
    assert kinds == [kind, kind]
    tail = reports[0][1]
    if kind == "brief":
        names = brief_names(tail)
        # The module's own frames only, innermost first, named although they are hidden.
        assert any(n.startswith("lumdex::reader::read_plot_file(") for n in names), names
        assert names[-1].startswith("lumdex::binding::native_read_zandro("), names
        assert b"0x" not in tail
    else:
        text = tail.decode()
        assert "lumdex::reader::read_plot_file(" in text
        assert f"at {lumdex.__file__} + 0x" in text
        # Frames outside the module are listed too, with their own object files.
        objects = set(re.findall(r"\n {13}at (.+) \+ 0x", text))
        assert len(objects) >= 2, objects


def test_switch_is_read_once_per_process():
    code = (
        CHILD
        + f"""
    os.environ["LUMDEX_BACKTRACE"] = "full"   # read at the first failure, not at import
    fail({MISSING!r}, 12)
    os.environ["LUMDEX_BACKTRACE"] = "0"
    fail({MISSING!r}, 12)
    del os.environ["LUMDEX_BACKTRACE"]
    fail({MISSING!r}, 12)
    done()
    """
    )
    rc, out, err = run_py(code)
    assert rc == 0, err
    info = child_result(out)
    assert [tail_kind(t) for _, t in split_reports(err, info["messages"])] == ["full"] * 3


def test_switch_set_after_the_first_failure_changes_nothing():
    code = (
        CHILD
        + f"""
    fail({MISSING!r}, 12)
    os.environ["LUMDEX_BACKTRACE"] = "full"
    fail({MISSING!r}, 12)
    done()
    """
    )
    rc, out, err = run_py(code)
    assert rc == 0, err
    info = child_result(out)
    assert [tail_kind(t) for _, t in split_reports(err, info["messages"])] == ["note", "none"]


# --------------------------------------------------------------------------
# The report's first part


@pytest.mark.parametrize("header_length", [20, 600, 5000])
def test_first_part_whole_and_in_order(tmp_path, header_length):
    # A header line without a count: the message holds a line feed and the whole header, so
    # the first part spans two message lines and, for long headers, more than 512 bytes.
    header = "".join(chr(0x41 + i % 26) for i in range(header_length)) + " x"
    path = tmp_path / "plot.dat"
    path.write_text(header + "\n 1 A\n")
    code = (
        CHILD
        + f"""
    fail({str(path)!r}, 12)
    done()
    """
    )
    rc, out, err = run_py(code)
    assert rc == 0, err
    info = child_result(out)
    message = "The first line should end with the number of parameters:\n'" + header + "'"
    assert info["messages"] == [message]
    location, tail = split_reports(err, info["messages"], info["tid"])[0]
    assert tail == NOTE
    assert location.startswith(b"src/reader/read_plot_file.cpp:")
    head = f"\nthread '<unnamed>' ({info['tid']}) panicked at {location.decode()}:\n"
    assert err == (head + message + "\n").encode() + NOTE
    assert out.decode().splitlines()[0] == "Error: 'x' is not a valid number of parameters!"


@pytest.mark.skipif(WINDOWS, reason="strace traces the system calls of Linux")
def test_short_first_part_is_one_write(tmp_path):
    # Seen from the system call: the whole first part in a single write(2) to fd 2.
    strace = "/usr/bin/strace"
    if not os.path.exists(strace):
        pytest.skip("strace is not installed")
    log = tmp_path / "trace.log"
    code = (
        CHILD
        + f"""
    fail({MISSING!r}, 12)
    done()
    """
    )
    env = {k: v for k, v in os.environ.items() if k != "LUMDEX_BACKTRACE"}
    proc = subprocess.run(
        [
            strace,
            "-f",
            "-e",
            "trace=write",
            "-e",
            "signal=none",
            "-s",
            "1000",
            "-o",
            str(log),
            sys.executable,
            "-c",
            textwrap.dedent(code),
        ],
        capture_output=True,
        env=env,
    )
    if proc.returncode != 0 and b"ptrace" in proc.stderr:
        pytest.skip("ptrace is not allowed here")
    assert proc.returncode == 0, proc.stderr
    writes = [line for line in log.read_text().splitlines() if "write(2," in line]
    assert len(writes) == 2, writes  # the first part, then the note
    assert "panicked at src/reader/read_plot_file.cpp:" in writes[0]
    assert NOT_FOUND.replace('"', '\\"') in writes[0]
    assert "note: run with" in writes[1]


# --------------------------------------------------------------------------
# The NativePanic type


def test_type_is_one_object_per_process():
    code = (
        CHILD
        + f"""
    import importlib
    errors = []
    for _ in range(2):
        try:
            lumdex.native_read_zandro({MISSING!r}, 12)
        except BaseException as e:
            errors.append(e)
    first, second = errors
    assert first is not second and type(first) is type(second)
    t = type(first)
    assert t.__bases__ == (BaseException,) and not issubclass(t, Exception)
    assert (t.__name__, t.__qualname__, t.__module__) == ("NativePanic", "NativePanic", "native_runtime")
    assert t.__doc__.startswith("\\n") and t.__doc__.endswith("\\n")
    assert first.__cause__ is None and first.args == (first.args[0],)
    assert all(getattr(lumdex, name) is not t for name in dir(lumdex))
    del sys.modules["lumdex"]
    again = importlib.import_module("lumdex")
    assert again is not lumdex
    try:
        again.native_read_zandro({MISSING!r}, 12)
    except BaseException as e:
        assert type(e) is t
    assert all(getattr(again, name) is not t for name in dir(again))
    try:
        import native_runtime
    except ModuleNotFoundError:
        print("no native_runtime")
    """
    )
    rc, out, err = run_py(code)
    assert rc == 0, err
    assert out == b"no native_runtime\n"


def test_uncaught_native_panic_ends_the_interpreter():
    rc, out, err = run_py(f"import lumdex\nlumdex.native_read_zandro({MISSING!r}, 12)\n")
    assert rc == 1
    assert err.endswith(f"native_runtime.NativePanic: {NOT_FOUND}\n".encode())


# --------------------------------------------------------------------------
# A NativePanic coming back from Python code that the call runs

RESUME_CHILD = (
    CHILD
    + f"""
    try:
        lumdex.native_read_zandro({MISSING!r}, 12)
    except BaseException as e:
        NativePanic = type(e)
    def flush():
        try:
            sys.stderr.flush()
        except OSError:   # standard error may be a full device
            pass
    flush()
    try:
        os.write(2, b"---- mark ----\\n")
    except OSError:
        pass
    class Width:
        def __init__(self, exc):
            self.exc = exc
        def __index__(self):
            raise self.exc
    def call(exc):
        try:
            lumdex.native_read_zandro({MISSING!r}, Width(exc))
        except BaseException as e:
            flush()
            return e
"""
)
BANNER = b"--- resuming a native failure after fetching a NativePanic from Python ---\n"


@pytest.mark.parametrize(
    "text,expected",
    [
        ("raised from __index__", "raised from __index__"),
        ("two\nlines", "two\nlines"),
        ("lone \udcff surrogate", "lone \ufffd\ufffd\ufffd surrogate"),
    ],
)
def test_native_panic_from_index_is_resumed(text, expected):
    code = (
        RESUME_CHILD
        + f"""
    raised = NativePanic({text!r})
    got = call(raised)
    assert type(got) is NativePanic and got is not raised
    print(json.dumps(got.args))
    """
    )
    rc, out, err = run_py(code)
    assert rc == 0, err
    assert child_result(out) == [expected]
    after = err.split(b"---- mark ----\n", 1)[1]
    assert b"thread '<unnamed>'" not in after
    assert after.startswith(
        BANNER + b"Python stack trace below:\nTraceback (most recent call last):\n"
    )
    assert b"raise self.exc\n" in after
    shown = text.encode("utf-8", "backslashreplace")
    assert after.endswith(b"native_runtime.NativePanic: " + shown + b"\n")


def test_resumed_native_panic_whose_str_fails():
    code = (
        RESUME_CHILD
        + """
    class Unprintable:
        def __str__(self):
            raise ValueError("no text")
    got = call(NativePanic(Unprintable()))
    assert type(got) is NativePanic
    print(json.dumps(got.args))
    """
    )
    rc, out, err = run_py(code)
    assert rc == 0, err
    assert child_result(out) == ["Unwrapped panic from Python code"]
    after = err.split(b"---- mark ----\n", 1)[1]
    assert after.startswith(BANNER) and b"thread '<unnamed>'" not in after


def test_subclass_of_native_panic_is_raised_unchanged():
    code = (
        RESUME_CHILD
        + """
    class Derived(NativePanic):
        pass
    raised = Derived("derived")
    assert call(raised) is raised
    print("same")
    """
    )
    rc, out, err = run_py(code)
    assert rc == 0, err
    assert out == b"same\n"
    assert err.split(b"---- mark ----\n", 1)[1] == b""


@pytest.mark.skipif(WINDOWS, reason="Windows has no device that is always full")
def test_resume_banner_that_cannot_be_written():
    code = (
        RESUME_CHILD
        + """
    got = call(NativePanic("lost"))
    print(json.dumps(got.args))
    """
    )
    with open("/dev/full", "wb") as full:
        env = {k: v for k, v in os.environ.items() if k != "LUMDEX_BACKTRACE"}
        proc = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            stdout=subprocess.PIPE,
            stderr=full,
            env=env,
            timeout=60,
        )
    assert child_result(proc.stdout) == [
        "failed printing to stderr: No space left on device (os error 28)"
    ]


# --------------------------------------------------------------------------
# The execution step

EXEC_CHILD = """
    import importlib.machinery, importlib.util, sys
    import lumdex
    FILE = lumdex.__file__

    class Loader(importlib.machinery.ExtensionFileLoader):
        def create_module(self, module_spec):
            module = super().create_module(module_spec)
            module.__all__ = make_all()
            return module

    class Finder:
        def find_spec(self, name, path, target=None):
            if name == "lumdex":
                return importlib.util.spec_from_file_location(name, FILE, loader=Loader(name, FILE))

    sys.meta_path.insert(0, Finder())
    del sys.modules["lumdex"]
"""


@pytest.mark.parametrize(
    "make_all,message",
    [
        ("()", "'tuple' object is not an instance of 'list'"),
        ("None", "'None' is not an instance of 'list'"),
        ("'native_read_zandro'", "'str' object is not an instance of 'list'"),
    ],
)
def test_import_with_a_non_list_all_raises(make_all, message):
    code = (
        EXEC_CHILD
        + f"""
    make_all = lambda: {make_all}
    try:
        import lumdex
    except TypeError as e:
        print(e)
    print("lumdex" in sys.modules)
    """
    )
    rc, out, err = run_py(code)
    assert rc == 0, err
    assert out.decode() == message + "\nFalse\n"
    assert err == b""


def test_import_with_a_list_subclass_all_appends():
    code = (
        EXEC_CHILD
        + """
    class Names(list):
        pass
    make_all = lambda: Names(["other"])
    import lumdex
    print(type(lumdex.__all__).__name__, lumdex.__all__, callable(lumdex.native_read_zandro))
    """
    )
    rc, out, err = run_py(code)
    assert rc == 0, err
    assert out == b"Names ['other', 'native_read_zandro'] True\n"


@pytest.mark.skipif(WINDOWS, reason="limits the address space (RLIMIT_AS): POSIX only")
@needs_object_allocator_refusing_under_limit
def test_failed_append_to_all_makes_import_raise_native_panic():
    # An __all__ whose growth the system refuses: the append fails with MemoryError.
    code = (
        EXEC_CHILD
        + """
    import resource
    big = [None] * 20_000_000
    make_all = lambda: big
    def vm_size():
        for line in open("/proc/self/status"):
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (vm_size() + 8 * 1024 * 1024, hard))
    try:
        import lumdex
    except BaseException as e:
        error = e
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    print(type(error).__module__, type(error).__name__, repr(error.args))
    """
    )
    rc, out, err = run_py(code)
    assert rc == 0, err
    message = (
        "could not append __name__ to __all__: PyErr { type: <class 'MemoryError'>, "
        "value: MemoryError(), traceback: None }"
    )
    assert out.decode() == f"native_runtime NativePanic ({message!r},)\n"
    location, tail = split_reports(err, [message])[0]
    assert location.startswith(b"src/bindings/lumdex/module.cpp:") and tail == NOTE
