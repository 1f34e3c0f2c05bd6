"""The package's private call into its native reader: arguments bound by keyword, wrong ones
refused with an exception (never a crash), and results whose fields are read by name."""

from __future__ import annotations

import pytest
from lumdex_arrays import _native
from lumdex_arrays._sources import source_of

TEXT = """  PLOT 3
    1  TIME  S
    2  A  K
    3  A  K
 STEP 0
         0.0         1.5        -2.0
 STEP 1
         0.5         2.5        -3.0
"""


@pytest.fixture
def path(write_plot) -> object:
    # The path in the form the package hands the native reader on this system.
    return source_of(write_plot(TEXT))[0]


def make_error(*args: object) -> Exception:
    return RuntimeError(*args)


WRONG_CALLS = [
    # (call, exception, message)
    (
        lambda p: _native.read(p, make_error=make_error),
        TypeError,
        "read() takes no positional arguments",
    ),
    (
        lambda p: _native.read(source=p, make_error=make_error, thread=2),
        TypeError,
        "read() got an unexpected keyword argument 'thread'",
    ),
    (
        lambda p: _native.info(source=p, make_error=make_error, select=None),
        TypeError,
        "info() got an unexpected keyword argument 'select'",
    ),
    (
        lambda p: _native.read(source=p),
        TypeError,
        "read() missing required keyword argument 'make_error'",
    ),
    (
        lambda p: _native.info(make_error=make_error),
        TypeError,
        "info() missing required keyword argument 'source'",
    ),
    (lambda p: _native.read(source=p, make_error=None), TypeError, "make_error must be callable"),
    (
        lambda p: _native.read(source=p, make_error=make_error, width=2**32),
        ValueError,
        "width is out of range",
    ),
    (
        lambda p: _native.info(source=p, make_error=make_error, width="12"),
        TypeError,
        "width must be an int or None",
    ),
    (
        lambda p: _native.read(source=p, make_error=make_error, threads=0),
        ValueError,
        "threads must be at least 1",
    ),
    (
        lambda p: _native.read(source=p, make_error=make_error, cpus=-(2**70)),
        ValueError,
        "cpus must be at least 1",
    ),
    (
        lambda p: _native.read(source=p, make_error=make_error, select=3),
        TypeError,
        "select must be callable or None",
    ),
    (
        lambda p: _native.read(source=p, make_error=make_error, stop=object()),
        TypeError,
        "stop must be a StopFlag or None",
    ),
    (
        lambda p: _native.read(source=p, make_error=make_error, known=(["x"],)),
        TypeError,
        "known must be None or a tuple",
    ),
    (
        lambda p: _native.read(source=p, make_error=make_error, known=([1], None)),
        TypeError,
        "known labels must be str",
    ),
    (
        lambda p: _native.read(source=p, make_error=make_error, known=(["x"], (0, 0))),
        ValueError,
        "select must return distinct indices in range",
    ),
    (
        lambda p: _native.read(source=p, make_error=make_error, select=lambda *a: [0]),
        TypeError,
        "select must return a tuple of indices or None",
    ),
    (
        lambda p: _native.read(source=p, make_error=make_error, select=lambda *a: (3,)),
        ValueError,
        "select must return distinct indices in range",
    ),
]


@pytest.mark.parametrize("call, error, text", WRONG_CALLS)
def test_wrong_arguments_raise(path, call, error, text):
    with pytest.raises(error) as raised:
        call(path)
    assert str(raised.value).startswith(text)


def test_results_are_read_by_name_and_cannot_be_changed(path):
    seen = []

    def select(labels, names, units):
        seen.append((labels, names, units))
        return (2, 0)

    got = _native.read(source=path, make_error=make_error, select=select)
    # The names are unique before the selection sees them.
    assert seen == [(got.labels, ["TIME", "A", "A.1"], ["S", "K", "K"])]
    assert (got.header, got.width, got.timesteps) == ("  PLOT 3", 12, 2)
    assert [list(memoryview(v)) for v in got.columns] == [[-2.0, -3.0], [0.0, 0.5]]
    # A read in the calling thread.
    assert (got.threads, got.chunks) == (1, 0)
    info = _native.info(source=path, make_error=make_error)
    assert (info.header, info.labels, info.width, info.names, info.units) == (
        got.header,
        got.labels,
        got.width,
        got.names,
        got.units,
    )
    with pytest.raises(AttributeError):
        got.names = []  # type: ignore[misc]
