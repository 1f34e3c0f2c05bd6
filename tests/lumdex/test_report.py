"""The failure report on standard error, and the NativePanic type."""

import ctypes
import json
import re
import sys
from pathlib import Path

import lumdex
import pytest
from child_processes import run_py
from report_parsing import BRIEF_END as SHORT_END
from report_parsing import CHILD, MISSING, NOT_FOUND, NOTE

ROOT = Path(__file__).resolve().parents[2]
HEAD = re.compile(rb"\nthread '<unnamed>' \((\d+)\) panicked at ([^\n]+):\n")
LOCATION = re.compile(r"(src/[\w./-]+):(\d+):(\d+)")

# The child prelude of report_parsing: `fail(path, width)` records each NativePanic's
# message in `messages`; the tests print them with the thread id as JSON.
FAIL_SNIPPET = CHILD


def _report_json(out: bytes) -> dict:
    return json.loads(out.decode().splitlines()[-1])


def check_location(location: bytes) -> None:
    m = LOCATION.fullmatch(location.decode())
    assert m, location
    source = ROOT / m.group(1)
    assert source.is_file(), source
    assert 1 <= int(m.group(2)) <= len(source.read_text().splitlines())
    assert int(m.group(3)) >= 1


def split_reports(err: bytes, tid: int | set[int], messages: list[str]) -> list[bytes]:
    """Check each report's head and message; return what follows each message."""
    tids = tid if isinstance(tid, set) else {tid}
    tails = []
    pos = 0
    for message in messages:
        m = HEAD.match(err, pos)
        assert m, err[pos : pos + 300]
        assert int(m.group(1)) in tids
        check_location(m.group(2))
        body = message.encode() + b"\n"
        assert err[m.end() : m.end() + len(body)] == body, err[m.end() :]
        pos = m.end() + len(body)
        nxt = err.find(b"\nthread '<unnamed>'", pos)
        end = len(err) if nxt < 0 else nxt
        tails.append(err[pos:end])
        pos = end
    assert pos == len(err)
    return tails


def test_report_and_single_note():
    code = (
        FAIL_SNIPPET
        + f"""
    fail({MISSING!r}, 12)
    fail({MISSING!r}, 15)
    print(json.dumps({{"tid": threading.get_native_id(), "messages": messages}}))
    """
    )
    rc, out, err = run_py(code)
    assert rc == 0, err
    info = _report_json(out)
    assert info["messages"] == [NOT_FOUND, NOT_FOUND]
    assert split_reports(err, info["tid"], info["messages"]) == [NOTE, b""]


def test_report_names_the_calling_thread():
    code = (
        FAIL_SNIPPET
        + f"""
    ids = []
    def worker():
        ids.append(threading.get_native_id())
        fail({MISSING!r}, 12)
    t = threading.Thread(target=worker)
    t.start(); t.join()
    assert ids[0] != threading.get_native_id()
    print(json.dumps({{"tid": ids[0], "messages": messages}}))
    """
    )
    rc, out, err = run_py(code)
    assert rc == 0, err
    info = _report_json(out)
    assert split_reports(err, info["tid"], info["messages"]) == [NOTE]


def test_reports_of_many_threads_stay_whole():
    code = (
        FAIL_SNIPPET
        + f"""
    ids = set()
    def worker():
        ids.add(threading.get_native_id())
        for _ in range(25):
            fail({MISSING!r}, 12)
    threads = [threading.Thread(target=worker) for _ in range(8)]
    for t in threads: t.start()
    for t in threads: t.join()
    print(json.dumps({{"tids": sorted(ids), "messages": messages}}))
    """
    )
    rc, out, err = run_py(code)
    assert rc == 0, err
    info = _report_json(out)
    assert len(info["messages"]) == 200
    tails = split_reports(err, set(info["tids"]), info["messages"])
    assert tails == [NOTE] + [b""] * 199


@pytest.mark.parametrize(
    "setting,mode",
    [
        (None, "off"),
        ("0", "off"),
        ("full", "full"),
        ("FULL", "short"),
        ("", "short"),
        ("1", "short"),
        ("short", "short"),
        (" 0", "short"),
    ],
)
def test_backtrace_switch(setting, mode):
    code = (
        FAIL_SNIPPET
        + f"""
    fail({MISSING!r}, 12)
    fail({MISSING!r}, 12)
    print(json.dumps({{"tid": threading.get_native_id(), "messages": messages}}))
    """
    )
    rc, out, err = run_py(
        code, extra_env=None if setting is None else {"LUMDEX_BACKTRACE": setting}
    )
    assert rc == 0, err
    info = _report_json(out)
    tails = split_reports(err, info["tid"], info["messages"])
    if mode == "off":
        assert tails == [NOTE, b""]
        return
    for tail in tails:
        assert NOTE not in tail and tail.strip(), tail
        if mode == "short":
            assert tail.endswith(SHORT_END), tail[-300:]
        else:
            assert SHORT_END not in tail and tail.count(b"\n") >= 3, tail


def test_backtrace_switch_is_read_once_at_first_report():
    code = (
        FAIL_SNIPPET
        + f"""
    os.environ["LUMDEX_BACKTRACE"] = "full"   # after import, before the first report
    fail({MISSING!r}, 12)
    os.environ["LUMDEX_BACKTRACE"] = "0"
    fail({MISSING!r}, 12)
    print(json.dumps({{"tid": threading.get_native_id(), "messages": messages}}))
    """
    )
    rc, out, err = run_py(code)
    assert rc == 0, err
    info = _report_json(out)
    tails = split_reports(err, info["tid"], info["messages"])
    assert all(NOTE not in t and t.strip() and SHORT_END not in t for t in tails), tails


def test_backtrace_switch_change_after_first_report_is_ignored():
    code = (
        FAIL_SNIPPET
        + f"""
    fail({MISSING!r}, 12)
    os.environ["LUMDEX_BACKTRACE"] = "full"
    fail({MISSING!r}, 12)
    print(json.dumps({{"tid": threading.get_native_id(), "messages": messages}}))
    """
    )
    rc, out, err = run_py(code)
    assert rc == 0, err
    info = _report_json(out)
    assert split_reports(err, info["tid"], info["messages"]) == [NOTE, b""]


@pytest.mark.parametrize("header_len", [10, 3000])
def test_first_line_failure_report_and_stdout_line(tmp_path, header_len):
    header = "H" * header_len + " x"
    path = tmp_path / "plot.dat"
    path.write_text(header + "\nA\n")
    # Python's own streams are replaced: the module writes to fds 1 and 2.
    code = (
        FAIL_SNIPPET
        + f"""
    import io
    real_stdout = sys.stdout
    sys.stdout = io.StringIO(); sys.stderr = io.StringIO()
    fail({str(path)!r}, 12)
    sys.stdout = real_stdout
    print()
    print(json.dumps({{"tid": threading.get_native_id(), "messages": messages}}))
    """
    )
    rc, out, err = run_py(code)
    assert rc == 0, err
    info = _report_json(out)
    message = f"The first line should end with the number of parameters:\n'{header}'"
    assert info["messages"] == [message]
    assert out.startswith(b"Error: 'x' is not a valid number of parameters!\n\n")
    assert split_reports(err, info["tid"], [message]) == [NOTE]


def test_uncaught_native_panic_ends_the_interpreter():
    rc, out, err = run_py(f"import lumdex\nlumdex.native_read_zandro({MISSING!r}, 12)\n")
    assert rc == 1
    assert err.decode().splitlines()[-1] == f"native_runtime.NativePanic: {NOT_FOUND}"
    assert err.startswith(b"\nthread '<unnamed>' (")


# --------------------------------------------------------------------------
# The exception type


def _reference_type():
    """What the interpreter builds for the same dotted name and base."""
    make = ctypes.pythonapi.PyErr_NewExceptionWithDoc
    make.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.py_object, ctypes.c_void_p]
    make.restype = ctypes.py_object
    return make(b"native_runtime.NativePanic", b"\ndoc\n", BaseException, None)


def test_native_panic_type(native_panic):
    t = native_panic
    assert issubclass(t, BaseException) and not issubclass(t, Exception)
    assert t.__bases__ == (BaseException,)
    assert t.__name__ == "NativePanic" and t.__qualname__ == "NativePanic"
    assert t.__module__ == "native_runtime"
    assert set(t.__dict__) == set(_reference_type().__dict__)
    doc = t.__doc__
    assert doc.startswith("\n") and doc.endswith("\n") and "BaseException" in doc and "\n\n" in doc
    assert all(getattr(lumdex, name) is not t for name in dir(lumdex))
    assert "native_runtime" not in sys.modules
    with pytest.raises(ModuleNotFoundError):
        __import__("native_runtime")


def test_native_panic_instances(native_panic):
    caught = []
    for _ in range(2):
        try:
            lumdex.native_read_zandro(MISSING, 12)
        except Exception:  # noqa: BLE001
            pytest.fail("NativePanic was caught as an Exception")
        except BaseException as e:  # noqa: BLE001
            caught.append(e)
    e1, e2 = caught
    assert e1 is not e2 and type(e1) is type(e2) is native_panic
    assert e1.args == (NOT_FOUND,) and type(e1.args[0]) is str
    assert str(e1) == NOT_FOUND and repr(e1) == f"NativePanic({NOT_FOUND!r})"
    assert e1.__cause__ is None


def test_same_type_after_reimport():
    code = f"""
        import sys, lumdex
        def catch():
            try:
                sys.modules['lumdex'].native_read_zandro({MISSING!r}, 12)
            except BaseException as e:
                return type(e)
        t1 = catch()
        del sys.modules['lumdex']
        import lumdex
        print(catch() is t1)
    """
    rc, out, err = run_py(code)
    assert (rc, out) == (0, b"True\n"), err


# --------------------------------------------------------------------------
# A NativePanic raised by Python code that the call runs


def test_native_panic_from_index_is_resumed():
    code = (
        FAIL_SNIPPET
        + f"""
    try:
        lumdex.native_read_zandro({MISSING!r}, 12)
    except BaseException as e:
        T = type(e)
    raised = []
    class Bad:
        def __str__(self):
            raise ValueError("no text")
    def make(arg):
        if arg is None:
            e = T(); e.args = (Bad(),); return e
        return T(arg)
    class Index:
        def __init__(self, arg): self.arg = arg
        def __index__(self):
            raised.append(make(self.arg))
            raise raised[-1]
    results = []
    for arg in ["from python", "two\\nlines", "\\udc80x", None]:
        sys.stderr.write("MARK\\n"); sys.stderr.flush()
        try:
            lumdex.native_read_zandro({MISSING!r}, Index(arg))
        except BaseException as e:
            results.append([type(e) is T, e is not raised[-1], list(e.args)])
    sys.stderr.write("MARK\\n"); sys.stderr.flush()
    print(json.dumps({{"results": results, "last_exc": hasattr(sys, "last_exc")}}))
    """
    )
    rc, out, err = run_py(code)
    assert rc == 0, err
    info = _report_json(out)
    expected = [
        "from python",
        "two\nlines",
        "\ufffd\ufffd\ufffdx",
        "Unwrapped panic from Python code",
    ]
    assert info["results"] == [[True, True, [text]] for text in expected]
    assert info["last_exc"] is False
    sections = err.split(b"MARK\n")
    assert len(sections) == 6 and sections[5] == b""
    for section in sections[1:5]:
        assert b"thread '<unnamed>'" not in section
        lines = section.splitlines()
        assert re.fullmatch(rb"--- .+ ---", lines[0]), lines[0]
        assert lines[1:3] == [b"Python stack trace below:", b"Traceback (most recent call last):"]
        assert b"__index__" in section and b"\nnative_runtime.NativePanic" in section
    assert sections[1].splitlines()[-1] == b"native_runtime.NativePanic: from python"
    assert sections[2].splitlines()[-2:] == [b"native_runtime.NativePanic: two", b"lines"]


def test_subclass_of_native_panic_from_index_is_raised_unchanged(native_panic):
    class Child(native_panic):
        pass

    exc = Child("child")

    class Index:
        def __index__(self):
            raise exc

    with pytest.raises(BaseException) as info:
        lumdex.native_read_zandro(MISSING, Index())
    assert info.value is exc
