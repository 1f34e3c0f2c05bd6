"""The system's error codes and texts as the module's messages show them, on POSIX and on
Windows. Imported by conftest and by the scripts that the suite runs."""

from __future__ import annotations

import errno
import os
import sys

WINDOWS = sys.platform == "win32"

# A missing file, and a path through a missing folder: Windows tells the two apart
# (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND), POSIX says ENOENT to both.
FILE_NOT_FOUND = 2 if WINDOWS else errno.ENOENT
PATH_NOT_FOUND = 3 if WINDOWS else errno.ENOENT


def system_text(code: int) -> str:
    """The system's text for an error code: strerror's on POSIX, and on Windows FormatMessageW's,
    read live (it differs between versions, languages and wine)."""
    if WINDOWS:
        import ctypes

        return ctypes.FormatError(code)
    return os.strerror(code)


def os_error(code: int, kind: str) -> str:
    """The os form of a failed system call, as a NativePanic message shows it."""
    return f'Os {{ code: {code}, kind: {kind}, message: "{system_text(code)}" }}'


def directory_error() -> str:
    """Opening a directory: POSIX's "is a directory", Windows' own refusal, access denied."""
    return os_error(5, "PermissionDenied") if WINDOWS else os_error(errno.EISDIR, "IsADirectory")
