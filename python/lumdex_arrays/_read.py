"""`read` and `info`: the caller's arguments checked and converted, the file read by the native
reader, the result and the exceptions made."""

from __future__ import annotations

import io
import operator
import os
import stat
import sys
from collections.abc import Callable, Sequence
from typing import IO, Any, Union, cast

import numpy as np

from . import _native
from ._errors import PlotFileError, open_error
from ._names import Selector, resolve, selectors
from ._plot import Plot, PlotInfo

Source = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]", IO[bytes]]
Progress = Callable[[int, "int | None"], object]
# A window of timesteps: a slice's start and stop (negative from the end).
Window = tuple["int | None", "int | None"]
# Parameter lines met before, and the columns selected for them (None: all, in order).
Known = tuple[list[str], "tuple[int, ...] | None"]

_WINDOWS = sys.platform == "win32"
_LARGEST_WIDTH = 2**32 - 1


def read(
    source: Source,
    width: int | None = None,
    *,
    parameters: Sequence[Selector] | None = None,
    progress: Progress | None = None,
    threads: int | None = None,
    timesteps: slice | range | None = None,
    partial: bool = False,
) -> Plot:
    """Reads a plot file into compact binary32 columns: a `Plot`, a read-only `dict` from each
    kept parameter's name to a read-only NumPy float32 array over the reader's storage.

    Each value is the field's number rounded once, correctly, to binary32: bit for bit the
    values of `lumdex.native_read_zandro`. The interpreter lock is released while the file is
    read (other threads run, Ctrl-C ends the read), and nothing is ever written to standard
    output or error.

    Arguments:
        source: a path (`str`, `bytes` or any `os.PathLike`, such as `pathlib.Path`), or a
            binary file object, read with its `read(size)` until it gives `b""` and left open
            (`open(path, "rb")`, `gzip.open(path)`, `io.BytesIO`). A text stream is a
            `TypeError`.
        width: the field width in bytes, an `int` from 0 to 4294967295 (12 for files of 6
            digits, 15 for 9). `None` tells it from the first value line, which must then be
            12 or 15 bytes a field.
        parameters: `None` for all, or an iterable of indices (the position in the file, 0
            for parameter 0, negative from the end) and exact names: only those are kept, in
            that order. Every field is still read and checked.
        progress: `None`, or `progress(done, total)`, called in the calling thread: bytes
            read so far, and the file's size (`None` when not a regular file); first `(0,
            total)`, then at most 1 % of it or 16 MiB apart. An exception it raises ends the read with
            that exception.
        threads: how many threads read the values; `None` for one for each whole 3 MiB of
            a regular file, up to min(cores, 8). The values and failures are those of one
            thread whatever the count.
        timesteps: `None` for all, or a `slice` or `range` (step 1) of timestep indices, as a
            list's slice (negative bounds from the end, for a regular file only): only that
            window is read, the blocks before it passed over by their line feeds, so damage
            outside it is not seen. `Plot.first_timestep` says where it starts.
        partial: `True` returns the complete timesteps before a failure inside a timestep
            block (or a file that ends inside one), with the failure in `Plot.failure`; a
            failure in the header or parameter lines still raises.

    Returns:
        Plot: with `names`, `units`, `labels`, `header`, `width`, `n_timesteps`, `indices`,
        `first_timestep`, `failure`, `column(i)` and `to_numpy()`, `to_pandas()`,
        `to_arrow()`, `to_polars()`, `to_xarray()`.

    Raises:
        PlotFileError: the file cannot be read: its message is `lumdex.native_read_zandro`'s
            for the same file and width, with `path`, `line`, `timestep`, `parameter` and
            `kind` set. One that cannot be opened is a subclass that is also the matching
            `OSError` (`PlotFileNotFoundError` is a `FileNotFoundError`, ...), with `errno`,
            `strerror` and `filename`.
        TypeError, ValueError: a wrong argument, before any file is opened; `IndexError` or
            `KeyError` (with the closest names) for a parameter the file does not have.
        MemoryError: the system refused memory; everything is released.

    Example::

        plot = lumdex_arrays.read("run42.plt", parameters=["TIME", 3])
        time, pressure = plot["TIME"], plot.column(1)
    """
    target, path, width, threads_asked, wanted = checked_reading(
        source, width, parameters, progress, threads, partial
    )
    window = window_of(timesteps, target if path is not None else None)
    total = file_size(target) if progress is not None and path is not None else None
    return read_checked(
        target,
        path,
        width,
        wanted,
        progress,
        total,
        threads=threads_asked,
        partial=partial,
        window=window,
    )


def read_checked(
    target: Any,
    path: str | None,
    width: int | None,
    wanted: list[Selector] | None,
    progress: Progress | None,
    total: int | None,
    selection_errors: list[Exception] | None = None,
    threads: int | None = 1,
    stop: _native.StopFlag | None = None,
    known: Known | None = None,
    learned: list[Known] | None = None,
    partial: bool = False,
    window: Window | None = None,
    resume: int | None = None,
    offsets: list[int | None] | None = None,
) -> Plot:
    """`read` of arguments already checked. An error of the selection against the file's names
    is also put in `selection_errors`, so a caller can tell it from other errors of its type;
    `threads` is what `thread_count` gives (None: the reader's default for this process's
    cores); `stop`, once set, ends the read with its exception. A file whose parameter lines
    are `known`'s takes its selection (made for the same `wanted`) with no call back into
    Python; lines met anew are put in `learned` with theirs. A `window` of a regular file may
    `resume` where a read before found its first block; `offsets` gets where the block after
    it starts (None for a stream)."""
    chosen: list[tuple[int, ...]] = []

    def select(labels: list[str], names: list[str], units: list[str]) -> tuple[int, ...] | None:
        try:
            selection = resolve(cast("list[Selector]", wanted), names)
        except (LookupError, ValueError) as error:
            if selection_errors is not None:
                selection_errors.append(error)
            raise
        chosen.append(selection)
        return selection

    # With nothing to select, the reader reads the values with no call back into Python; the
    # names and units come from it too, worked out without the interpreter lock.
    got = _native.read(
        source=target,
        make_error=_error_maker(path),
        width=width,
        select=select if wanted is not None else None,
        progress=progress,
        total=total,
        threads=threads,
        cpus=os.process_cpu_count(),
        stop=stop,
        known=known,
        partial=partial,
        window=window,
        resume=resume,
    )
    if offsets is not None:
        offsets.append(got.next_offset)
    labels, names, units = got.labels, got.names, got.units
    selection: tuple[int, ...] | None
    if chosen:
        selection = chosen[0]
        if learned is not None:
            learned.append((labels, selection))
    else:
        selection = known[1] if known is not None and wanted is not None else None
    # Read-only arrays over the reader's storage (its buffers refuse a writable view).
    columns = [np.frombuffer(values, dtype=np.float32) for values in got.columns]
    if selection is None:
        # Every parameter, in order: the lists as they are (the Plot keeps copies).
        return Plot(
            path=path,
            width=got.width,
            header=got.header,
            labels=labels,
            names=names,
            units=units,
            indices=range(len(names)),
            n_timesteps=got.timesteps,
            columns=columns,
            failure=got.failure,
            first_timestep=got.first_timestep,
        )
    return Plot(
        path=path,
        width=got.width,
        header=got.header,
        labels=[labels[i] for i in selection],
        names=[names[i] for i in selection],
        units=[units[i] for i in selection],
        indices=selection,
        n_timesteps=got.timesteps,
        columns=columns,
        failure=got.failure,
        first_timestep=got.first_timestep,
    )


def info(source: Source, width: int | None = None) -> PlotInfo:
    """What the header and parameter lines say, without reading the values.

    Arguments:
        source: a path (`str`, `bytes` or any `os.PathLike`, such as `pathlib.Path`), or a
            binary file object, read with its `read(size)` until it gives `b""` and left open
            (`open(path, "rb")`, `gzip.open(path)`, `io.BytesIO`). A text stream is a
            `TypeError`.
        width: the field width to report; `None` tells it from the first value line (12 or
            15 bytes a field), or leaves it `None` where that line tells none.

    Returns:
        PlotInfo: a frozen record of `path`, `header`, `labels`, `names`, `units` (of every
        parameter), `n_parameters`, `width` and `n_timesteps`, the complete timesteps the
        line feeds tell (no value parsed, so damage in the values is not seen).

    Raises:
        PlotFileError: the file cannot be opened (an `OSError` subclass, as for `read`), or
            its header or parameter lines are damaged: `read`'s failure for them.
        TypeError, ValueError: a wrong argument, before any file is opened.
    """
    target, path = source_of(source)
    width = checked_width(width)
    got = _native.info(source=target, make_error=_error_maker(path), width=width)
    return PlotInfo(
        path=path,
        header=got.header,
        labels=tuple(got.labels),
        names=tuple(got.names),
        units=tuple(got.units),
        width=got.width,
        n_parameters=len(got.labels),
        n_timesteps=got.timesteps,
    )


def checked_reading(
    source: object,
    width: object,
    parameters: Sequence[Selector] | None,
    progress: object,
    threads: object,
    partial: object,
) -> tuple[Any, str | None, int | None, int | None, list[Selector] | None]:
    """The arguments a read and a read in chunks share, checked in one order: the native
    source and the path, the width, the threads asked, the selectors."""
    target, path = source_of(source)
    checked = checked_width(width)
    threads_asked = thread_count(threads, "threads")
    wanted = selectors(parameters)
    if progress is not None and not callable(progress):
        raise TypeError(f"progress must be callable or None, not {type(progress).__name__}")
    if not isinstance(partial, bool):
        raise TypeError(f"partial must be a bool, not {type(partial).__name__}")
    return target, path, checked, threads_asked, wanted


def source_of(source: object) -> tuple[Any, str | None]:
    """What the native reader takes for a source (a path in the system's form, or the file
    object), and the path as a str (None for a file object)."""
    if isinstance(source, (str, bytes, os.PathLike)):
        named = cast("str | bytes | os.PathLike[str]", source)
        if _WINDOWS:
            # Windows names files in UTF-16: the str goes as it is, an unpaired surrogate kept,
            # as open passes it.
            path = os.fsdecode(named)
            return path, path
        encoded = os.fsencode(named)
        return encoded, os.fsdecode(encoded)
    if isinstance(source, io.TextIOBase):
        raise TypeError("source is a text stream: open the file in binary mode ('rb')")
    if callable(getattr(source, "read", None)):
        return source, None
    raise TypeError(
        "source must be a path (str, bytes or os.PathLike) or a binary file "
        f"object, not {type(source).__name__}"
    )


def window_of(timesteps: object, path: str | bytes | None) -> Window | None:
    """The bounds of a `slice` or `range` of step 1; negative bounds only for a regular file
    (`path`), whose line feeds tell how many timesteps it has."""
    if timesteps is None:
        return None
    if isinstance(timesteps, range):
        bounds: tuple[object, object, object] = (timesteps.start, timesteps.stop, timesteps.step)
    elif isinstance(timesteps, slice):
        given = cast("slice[object, object, object]", timesteps)
        bounds = (given.start, given.stop, given.step)
    else:
        raise TypeError(
            f"timesteps must be a slice, a range or None, not {type(timesteps).__name__}"
        )
    start, stop, step = (
        None if b is None else whole_number(b, "a timesteps bound") for b in bounds
    )
    if step not in (None, 1):
        raise ValueError(f"timesteps must have step 1, not {step}")
    if any(b is not None and b < 0 for b in (start, stop)):
        if path is None or (status := _status(path)) is None or not stat.S_ISREG(status.st_mode):
            raise ValueError(
                "negative timesteps bounds count from the end, which only a "
                "regular file can tell: give non-negative ones"
            )
    return start, stop


def whole_number(value: object, what: str) -> int:
    """An int, or an object with __index__, but not a bool."""
    if isinstance(value, bool):
        raise TypeError(f"{what} must be an int or None, not bool")
    try:
        return operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{what} must be an int or None, not {type(value).__name__}") from None


def checked_width(width: object) -> int | None:
    if width is None:
        return None
    number = whole_number(width, "width")
    if not 0 <= number <= _LARGEST_WIDTH:
        raise ValueError(f"width must be from 0 to {_LARGEST_WIDTH}, not {number}")
    return number


def thread_count(threads: object, what: str) -> int | None:
    """The thread count asked for (`what`: the argument's name), checked; None leaves it to the
    reader, whose policy says how many (`_native.default_threads`) and for which files."""
    if threads is None:
        return None
    number = whole_number(threads, what)
    if number < 1:
        raise ValueError(f"{what} must be at least 1, not {number}")
    return number


def _status(path: str | bytes) -> os.stat_result | None:
    try:
        return os.stat(path)
    except (OSError, ValueError):
        return None  # the open says why


def file_size(path: str | bytes) -> int | None:
    """A regular file's size, or None."""
    status = _status(path)
    return status.st_size if status is not None and stat.S_ISREG(status.st_mode) else None


def _error_maker(path: str | None) -> Callable[..., PlotFileError]:
    def make(
        message: str,
        line: int | None,
        timestep: int | None,
        parameter: int | None,
        code: int | None,
        strerror: str | None,
        kind: str,
    ) -> PlotFileError:
        if code is not None:
            return open_error(
                code,
                message,
                strerror or "",
                path=path,
                line=line,
                timestep=timestep,
                parameter=parameter,
                kind=kind,
            )
        return PlotFileError(
            message, path=path, line=line, timestep=timestep, parameter=parameter, kind=kind
        )

    return make
