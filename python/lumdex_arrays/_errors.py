"""The exceptions of lumdex_arrays: `PlotFileError` for a file that cannot be read, and for one
that cannot be opened a subclass that is also the matching `OSError` subclass."""

from __future__ import annotations

import sys
from enum import Enum
from typing import Any


class FailureKind(str, Enum):
    """What went wrong, one member for each way a read can fail: branch on it rather than on
    the message's text."""

    OPEN = "OPEN"  # the system refused to open the file
    NUL_IN_PATH = "NUL_IN_PATH"  # the path holds a NUL character
    EMPTY = "EMPTY"  # the file has no line
    BAD_COUNT = "BAD_COUNT"  # the header line does not end with a parameter count
    NO_PARAMETERS = "NO_PARAMETERS"  # the header line declares no parameters
    MISSING_LINE = "MISSING_LINE"  # the file ends before the last parameter line
    NOT_UTF8 = "NOT_UTF8"  # a line is not valid UTF-8
    READ_ERROR = "READ_ERROR"  # a read from the file or the stream failed
    CAPACITY = "CAPACITY"  # the parameter count is too large to hold
    SHORT_FILE = "SHORT_FILE"  # the file ends inside a timestep block
    SHORT_LINE = "SHORT_LINE"  # a field runs past the end of its value line
    CHAR_BOUNDARY = "CHAR_BOUNDARY"  # a field's end falls inside a multi-byte character
    EMPTY_FIELD = "EMPTY_FIELD"  # a field holds only white space
    BAD_NUMBER = "BAD_NUMBER"  # a field is not a number
    WIDTH_UNKNOWN = "WIDTH_UNKNOWN"  # the first value line's length tells no field width
    TRUNCATED = "TRUNCATED"  # a followed file shrank

    def __str__(self) -> str:
        return self.value


class PlotFileError(Exception):
    """A plot file that cannot be read.

    `message` is exactly the text `lumdex.native_read_zandro` gives for the same file and width;
    `path` is the file's path (None for a file object); `line` the 1-based line at fault (for a
    missing line, the number it would have had), `timestep` the 0-based timestep block and
    `parameter` the 0-based parameter (in the file's order), each None where it does not apply;
    `kind` the `FailureKind` (None only for an error made by hand without one). `str()` gives ``path:line: message (timestep t, parameter p)``, absent parts left out.
    """

    message: str
    path: str | None
    line: int | None
    timestep: int | None
    parameter: int | None
    kind: FailureKind | None

    def __init__(
        self,
        message: str,
        *,
        path: str | None = None,
        line: int | None = None,
        timestep: int | None = None,
        parameter: int | None = None,
        kind: FailureKind | str | None = None,
    ) -> None:
        super().__init__(message)
        self.kind = None if kind is None else FailureKind(kind)
        self.message = message
        self.path = path
        self.line = line
        self.timestep = timestep
        self.parameter = parameter

    def __str__(self) -> str:
        where = ":".join(str(part) for part in (self.path, self.line) if part is not None)
        text = f"{where}: {self.message}" if where else self.message
        extra = ", ".join(
            f"{name} {value}"
            for name, value in (("timestep", self.timestep), ("parameter", self.parameter))
            if value is not None
        )
        return f"{text} ({extra})" if extra else text

    def _fields(self) -> dict[str, Any]:
        return {
            "path": self.path,
            "line": self.line,
            "timestep": self.timestep,
            "parameter": self.parameter,
            "kind": self.kind,
        }

    def __reduce__(self) -> tuple[Any, ...]:
        notes = getattr(self, "__notes__", None)
        if notes is not None:
            return _rebuild, (type(self), self.message, self._fields()), {"__notes__": notes}
        return _rebuild, (type(self), self.message, self._fields())


class PlotFileOSError(PlotFileError, OSError):
    """A plot file that cannot be opened: also an `OSError`, with `errno`, `strerror` (the
    system's text) and `filename` (the path) set; on Windows `winerror` is the system's code
    and `errno` the C library's code Python maps it to, as for Python's own `os` functions.
    Each subclass below is also the `OSError` subclass that Python raises for the same code;
    other codes give this class itself."""

    def __init__(
        self,
        message: str,
        *,
        path: str | None = None,
        line: int | None = None,
        timestep: int | None = None,
        parameter: int | None = None,
        kind: FailureKind | str | None = FailureKind.OPEN,
        errno: int | None = None,
        strerror: str | None = None,
        winerror: int | None = None,
    ) -> None:
        super().__init__(
            message, path=path, line=line, timestep=timestep, parameter=parameter, kind=kind
        )
        self.errno = errno
        self.strerror = strerror
        self.filename = path
        if sys.platform == "win32":
            self.winerror = winerror  # type: ignore[assignment]

    def _fields(self) -> dict[str, Any]:
        fields = {**super()._fields(), "errno": self.errno, "strerror": self.strerror}
        if sys.platform == "win32":
            fields["winerror"] = self.winerror
        return fields

    def __str__(self) -> str:
        return PlotFileError.__str__(self)


class PlotFileNotFoundError(PlotFileOSError, FileNotFoundError):
    """The file or a directory on its path does not exist."""


class PlotFilePermissionError(PlotFileOSError, PermissionError):
    """The file may not be read."""


class PlotFileIsADirectoryError(PlotFileOSError, IsADirectoryError):
    """The path names a directory."""


class PlotFileNotADirectoryError(PlotFileOSError, NotADirectoryError):
    """A part of the path that should be a directory is not one."""


class PlotFileExistsError(PlotFileOSError, FileExistsError):
    """The system says the file exists (EEXIST)."""


class PlotFileInterruptedError(PlotFileOSError, InterruptedError):
    """The open was interrupted (EINTR) and not tried again."""


class PlotFileBlockingIOError(PlotFileOSError, BlockingIOError):
    """The open would block (EAGAIN)."""


class PlotFileTimeoutError(PlotFileOSError, TimeoutError):
    """The open timed out (ETIMEDOUT), as on a network file system."""


class PlotFileConnectionRefusedError(PlotFileOSError, ConnectionRefusedError):
    """The system refused a connection the open needed."""


class PlotFileConnectionResetError(PlotFileOSError, ConnectionResetError):
    """A connection the open needed was reset."""


class PlotFileConnectionAbortedError(PlotFileOSError, ConnectionAbortedError):
    """A connection the open needed was aborted."""


class PlotFileBrokenPipeError(PlotFileOSError, BrokenPipeError):
    """A pipe the open needed was broken."""


_OPEN_ERRORS: dict[type[OSError], type[PlotFileOSError]] = {
    base: cls
    for cls in (
        PlotFileNotFoundError,
        PlotFilePermissionError,
        PlotFileIsADirectoryError,
        PlotFileNotADirectoryError,
        PlotFileExistsError,
        PlotFileInterruptedError,
        PlotFileBlockingIOError,
        PlotFileTimeoutError,
        PlotFileConnectionRefusedError,
        PlotFileConnectionResetError,
        PlotFileConnectionAbortedError,
        PlotFileBrokenPipeError,
    )
    for base in cls.__bases__[1:]
}


def open_error(code: int, message: str, strerror: str, **fields: Any) -> PlotFileOSError:
    """The error of an open that the system refused with `code` (on Windows a Windows error
    code): of the class by the `OSError` subclass Python itself chooses for that code."""
    if sys.platform == "win32":
        like = OSError(None, strerror, None, code)
        return _OPEN_ERRORS.get(type(like), PlotFileOSError)(
            message, errno=like.errno, strerror=strerror, winerror=code, **fields
        )
    return _OPEN_ERRORS.get(type(OSError(code, strerror)), PlotFileOSError)(
        message, errno=code, strerror=strerror, **fields
    )


def open_error_class(like: type[OSError]) -> type[PlotFileOSError]:
    """The class of an open's error that Python raised as `like`, an OSError subclass."""
    return _OPEN_ERRORS.get(like, PlotFileOSError)


def _rebuild(cls: type[PlotFileError], message: str, fields: dict[str, Any]) -> PlotFileError:
    return cls(message, **fields)
