"""pytest plugin for the sanitizer run (tools/sanitize.sh): the test process
is checked for leaks once every test has run and every Python frame is gone,
but before the interpreter tears itself down.

Not at exit proper: the interpreter then leaves much of its memory unfreed on
purpose, which would drown any real report. Not in a pytest hook either: the
frames still running there can own frame objects that only the interpreter's
frame stack refers to, memory the leak checker does not scan."""

from __future__ import annotations

import atexit
import ctypes
import gc
import os


def leak_check():
    gc.collect()
    if ctypes.CDLL(None).__lsan_do_recoverable_leak_check():
        os.write(2, b"LeakSanitizer found leaks; see the sanitizer's log files\n")


def pytest_configure(config):
    import lumdex

    where = os.environ.get("LUMDEX_SANITIZED_SITE")
    if where and not lumdex.__file__.startswith(where):
        raise RuntimeError(f"testing {lumdex.__file__}, not the sanitized build in {where}")
    # Registered first, so run last, after the callbacks of everything the tests imported.
    atexit.register(leak_check)
