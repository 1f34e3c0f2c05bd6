"""Calling lumdex.native_read_zandro and checking what it gives."""

from __future__ import annotations

import pytest


def read_panic(path: str, width: int) -> str:
    """Call the reader expecting NativePanic; return its message."""
    import lumdex

    with pytest.raises(BaseException) as info:
        lumdex.native_read_zandro(path, width)
    exc = info.value
    assert type(exc).__module__ == "native_runtime" and type(exc).__name__ == "NativePanic", repr(
        exc
    )
    assert len(exc.args) == 1 and type(exc.args[0]) is str
    return exc.args[0]


def check_result_shape(result, n_params: int, n_steps: int):
    assert type(result) is tuple and len(result) == 2
    first, others = result
    assert type(first) is list and type(others) is list
    assert len(first) == n_steps and len(others) == n_params - 1
    for col in [first, *others]:
        assert type(col) is list and len(col) == n_steps
        assert all(type(v) is float for v in col)
