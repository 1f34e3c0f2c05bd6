"""Fresh interpreters for the tests, and what a process holds open."""

from __future__ import annotations

import functools
import os
import shutil
import subprocess
import sys
import textwrap
import time

from system_errors import WINDOWS

# Python's text streams on Windows write "\r\n" for "\n", while the module writes its bytes as
# they are: children write "\n" there too, so that the tests compare the same bytes everywhere.
_PLAIN_LINE_ENDS = (
    "import sys as _s; _s.stdout.reconfigure(newline='\\n'); "
    "_s.stderr.reconfigure(newline='\\n'); del _s\n"
)


def run_py(
    code: str, env: dict | None = None, extra_env: dict | None = None, timeout: float = 60
) -> tuple[int, bytes, bytes]:
    """Run a snippet in a fresh interpreter; real fds 1 and 2 are pipes."""
    if env is None:
        env = {k: v for k, v in os.environ.items() if k != "LUMDEX_BACKTRACE"}
    if extra_env:
        env = {**env, **extra_env}
    code = textwrap.dedent(code)
    if WINDOWS:
        code = _PLAIN_LINE_ENDS + code
    proc = subprocess.run(
        [sys.executable, "-c", code],
        capture_output=True,
        env=env,
        timeout=timeout,
        stdin=subprocess.DEVNULL,
    )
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


def why_a_preload_cannot_refuse(module_file: str) -> str | None:
    """Why a preloaded operator new would not see the module's C++ requests, or None when it
    would: the module must take operator new from a shared C++ runtime (libstdc++ or libc++)."""
    ldd = shutil.which("ldd")
    if ldd is None:
        return "ldd is not installed: cannot tell how the C++ runtime is linked"
    listing = subprocess.run([ldd, module_file], capture_output=True, text=True).stdout
    if "libstdc++" in listing or "libc++" in listing:
        return None
    # The manylinux wheels, built with Zig's toolchain, carry libc++ inside the module.
    return (
        f"{os.path.basename(module_file)} has its C++ runtime linked in statically: its "
        "operator new is its own, which no preloaded one replaces"
    )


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
