"""Binding and conversion of the two arguments."""

import ctypes
import operator
import pathlib

import lumdex
import pytest
from binary32 import bits_to_float, expected_bits

FN = lumdex.native_read_zandro
NAME = "native_read_zandro()"
# Never exists: an argument error must be raised before the file is looked at.
MISSING = "/nonexistent-lumdex-dir/plot.dat"


def _cpython_error(fn, value):
    try:
        fn(value)
    except Exception as exc:  # noqa: BLE001
        return type(exc), str(exc)
    raise AssertionError(f"{fn} accepted {value!r}")


def _as_unsigned_long_long(value):
    api = ctypes.pythonapi.PyLong_AsUnsignedLongLong
    api.argtypes = [ctypes.py_object]
    api.restype = ctypes.c_ulonglong
    return api(value)


def index_error(value):
    """What PyNumber_Index says about the value."""
    exc_type, text = _cpython_error(operator.index, value)
    assert exc_type is TypeError
    return text


def unsigned_error(value):
    """What PyLong_AsUnsignedLongLong says about the value."""
    exc_type, text = _cpython_error(_as_unsigned_long_long, value)
    assert exc_type is OverflowError
    return text


class Outer:
    class Inner:
        pass


class Index:
    def __init__(self, result=None, exc=None):
        self.result, self.exc = result, exc

    def __index__(self):
        if self.exc is not None:
            raise self.exc
        return self.result


class TypeErrorChild(TypeError):
    pass


def wrapped(param, text):
    return f"argument '{param}': {text}"


def not_str(type_name):
    return wrapped("file_path", f"'{type_name}' object is not an instance of 'str'")


OUT_OF_RANGE = "out of range integral type conversion attempted"

ARGUMENT_ERRORS = [
    # binding
    (
        (),
        {},
        TypeError,
        f"{NAME} missing 2 required positional arguments: 'file_path' and 'n_digits'",
    ),
    ((MISSING,), {}, TypeError, f"{NAME} missing 1 required positional argument: 'n_digits'"),
    (
        (),
        {"n_digits": 12},
        TypeError,
        f"{NAME} missing 1 required positional argument: 'file_path'",
    ),
    (
        (),
        {"file_path": MISSING},
        TypeError,
        f"{NAME} missing 1 required positional argument: 'n_digits'",
    ),
    ((MISSING, 12, 3), {}, TypeError, f"{NAME} takes 2 positional arguments but 3 were given"),
    (
        (MISSING, 12, 3),
        {"bogus": 1},
        TypeError,
        f"{NAME} takes 2 positional arguments but 3 were given",
    ),
    ((MISSING, 12, 3, 4), {}, TypeError, f"{NAME} takes 2 positional arguments but 4 were given"),
    (
        (MISSING,),
        {"file_path": MISSING},
        TypeError,
        f"{NAME} got multiple values for argument 'file_path'",
    ),
    (
        (MISSING, 12),
        {"n_digits": 12},
        TypeError,
        f"{NAME} got multiple values for argument 'n_digits'",
    ),
    (
        (MISSING,),
        {"N_digits": 12},
        TypeError,
        f"{NAME} got an unexpected keyword argument 'N_digits'",
    ),
    (
        (),
        {"File_path": MISSING, "n_digits": 12},
        TypeError,
        f"{NAME} got an unexpected keyword argument 'File_path'",
    ),
    (
        (MISSING, 12),
        {"n_digitsé": 1},
        TypeError,
        f"{NAME} got an unexpected keyword argument 'n_digitsé'",
    ),
    # keywords are taken in the order given, before missing ones are counted
    (
        (MISSING,),
        {"bogus": 1, "file_path": MISSING},
        TypeError,
        f"{NAME} got an unexpected keyword argument 'bogus'",
    ),
    (
        (MISSING,),
        {"file_path": MISSING, "bogus": 1},
        TypeError,
        f"{NAME} got multiple values for argument 'file_path'",
    ),
    (
        (),
        {"n_digits": 12, "bogus": 1},
        TypeError,
        f"{NAME} got an unexpected keyword argument 'bogus'",
    ),
    # file_path
    ((5, 12), {}, TypeError, not_str("int")),
    ((None, 12), {}, TypeError, wrapped("file_path", "'None' is not an instance of 'str'")),
    ((b"x", 12), {}, TypeError, not_str("bytes")),
    ((pathlib.Path(MISSING), 12), {}, TypeError, not_str(type(pathlib.Path()).__qualname__)),
    ((Outer.Inner(), 12), {}, TypeError, not_str("Outer.Inner")),
    (([MISSING], 12), {}, TypeError, not_str("list")),
    ((), {"n_digits": 12, "file_path": 5}, TypeError, not_str("int")),
    # a bad file_path wins over a bad n_digits
    ((5, 12.0), {}, TypeError, not_str("int")),
    ((None, -1), {}, TypeError, wrapped("file_path", "'None' is not an instance of 'str'")),
    ((b"x", 2**64), {}, TypeError, not_str("bytes")),
    # n_digits
    ((MISSING, 4294967296), {}, OverflowError, OUT_OF_RANGE),
    ((MISSING, 2**64 - 1), {}, OverflowError, OUT_OF_RANGE),
    ((MISSING, Index(4294967296)), {}, OverflowError, OUT_OF_RANGE),
    ((MISSING, -1), {}, OverflowError, unsigned_error(-1)),
    ((MISSING, -(2**70)), {}, OverflowError, unsigned_error(-(2**70))),
    ((MISSING, 2**64), {}, OverflowError, unsigned_error(2**64)),
    ((MISSING, Index(-5)), {}, OverflowError, unsigned_error(-5)),
    ((MISSING, 12.0), {}, TypeError, wrapped("n_digits", index_error(12.0))),
    ((MISSING, "12"), {}, TypeError, wrapped("n_digits", index_error("12"))),
    ((MISSING, None), {}, TypeError, wrapped("n_digits", index_error(None))),
    ((MISSING, Index("x")), {}, TypeError, wrapped("n_digits", index_error(Index("x")))),
    ((MISSING, Index(exc=TypeError("boom"))), {}, TypeError, wrapped("n_digits", "boom")),
    ((), {"file_path": MISSING, "n_digits": 1.5}, TypeError, wrapped("n_digits", index_error(1.5))),
]


@pytest.mark.parametrize("args,kwargs,exc_type,text", ARGUMENT_ERRORS)
def test_argument_error(args, kwargs, exc_type, text):
    with pytest.raises(BaseException) as info:
        FN(*args, **kwargs)
    exc = info.value
    assert type(exc) is exc_type, repr(exc)
    assert exc.args == (text,)
    assert exc.__cause__ is None


def test_sanity_of_cpython_texts():
    # The texts the table borrows from the interpreter are the familiar ones.
    assert unsigned_error(-1) == "can't convert negative int to unsigned"
    assert unsigned_error(2**64) == "int too big to convert"
    assert index_error(12.0) == "'float' object cannot be interpreted as an integer"


def test_surrogate_path_raises_interpreters_encode_error():
    path = "/nonexistent-lumdex-dir/\udc80.dat"
    with pytest.raises(UnicodeEncodeError) as info:
        FN(path, 12)
    with pytest.raises(UnicodeEncodeError) as direct:
        path.encode("utf-8")
    assert type(info.value) is UnicodeEncodeError
    assert str(info.value) == str(direct.value)


@pytest.mark.parametrize("exc", [ValueError("nope"), TypeErrorChild("child"), KeyError("k")])
def test_index_exception_other_than_type_error_is_unchanged(exc):
    with pytest.raises(BaseException) as info:
        FN(MISSING, Index(exc=exc))
    assert info.value is exc


def test_wrapped_type_error_carries_the_cause_over():
    cause = KeyError("inner")
    original = TypeError("boom")
    original.__cause__ = cause
    with pytest.raises(TypeError) as info:
        FN(MISSING, Index(exc=original))
    exc = info.value
    assert exc is not original and type(exc) is TypeError
    assert exc.args == ("argument 'n_digits': boom",)
    assert exc.__cause__ is cause


# --------------------------------------------------------------------------
# Accepted arguments

W12 = bits_to_float(expected_bits("123456789012"))
W15 = bits_to_float(expected_bits("123456789012345"))


@pytest.fixture
def width_probe(write_plot):
    """One parameter, one block, whose value depends on the width read."""
    return write_plot("T 1\nTIME\n STEP\n123456789012345\n")


class StrPath(str):
    pass


class IntWithIndex(int):
    def __index__(self):
        return 15


@pytest.mark.parametrize(
    "call,expected",
    [
        (lambda p: FN(p, 12), W12),
        (lambda p: FN(file_path=p, n_digits=12), W12),
        (lambda p: FN(n_digits=12, file_path=p), W12),
        (lambda p: FN(p, n_digits=15), W15),
        (lambda p: FN(StrPath(p), 12), W12),
        (lambda p: FN(p, True), 1.0),
        (lambda p: FN(p, Index(15)), W15),
        # an int is read as int: its own __index__ is not asked
        (lambda p: FN(p, IntWithIndex(12)), W12),
    ],
)
def test_accepted_arguments(width_probe, call, expected):
    assert call(width_probe) == ([expected], [])


@pytest.mark.parametrize("width", [0, False, 4294967295, Index(4294967295)])
def test_extreme_widths_accepted_without_blocks(write_plot, width):
    path = write_plot("HEADER 3\nA\nB\nC\n")
    assert FN(path, width) == ([], [[], []])
