"""pytest plugin for the sanitizer run (tools/sanitize.sh).

Checks that the sanitized build is the one under test, skips the tests that
lower the address-space limit (the sanitizer keeps terabytes of address space
for its shadow memory, and its own allocator aborts when it cannot map more),
and checks the test process for leaks once every test has run and every
Python frame is gone, but before the interpreter tears itself down.

Not at exit proper: the interpreter then leaves much of its memory unfreed on
purpose, which would drown any real report. Not in a pytest hook either: the
frames still running there can own frame objects that only the interpreter's
frame stack refers to, memory the leak checker does not scan."""

from __future__ import annotations

import atexit
import ctypes
import gc
import inspect
import os
import types

import pytest


def leak_check():
    gc.collect()
    if ctypes.CDLL(None).__lsan_do_recoverable_leak_check():
        os.write(2, b"LeakSanitizer found leaks; see the sanitizer's log files\n")


def pytest_configure(config):
    import lumdex
    import lumdex_arrays._native

    where = os.environ.get("LUMDEX_SANITIZED_SITE")
    for module in (lumdex, lumdex_arrays._native):
        if where and not module.__file__.startswith(where):
            raise RuntimeError(f"testing {module.__file__}, not the sanitized build in {where}")
    # Registered first, so run last, after the callbacks of everything the tests imported.
    atexit.register(leak_check)


def lowers_address_space(function, depth=0) -> bool:
    """Whether the test, or a text or function it names, mentions RLIMIT_AS."""
    try:
        if "RLIMIT_AS" in inspect.getsource(function):
            return True
    except (OSError, TypeError):
        return False
    if depth > 1:
        return False
    for name in function.__code__.co_names:
        value = function.__globals__.get(name)
        if isinstance(value, str) and "RLIMIT_AS" in value:
            return True
        if isinstance(value, types.FunctionType) and lowers_address_space(value, depth + 1):
            return True
    return False


def pytest_collection_modifyitems(config, items):
    skip = pytest.mark.skip(
        reason="lowers the address-space limit, which the sanitizer cannot work under"
    )
    for item in items:
        function = getattr(item, "function", None)
        if function is not None and lowers_address_space(function):
            item.add_marker(skip)
