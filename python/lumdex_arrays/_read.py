"""`read` and `info`: the caller's arguments checked and converted, the file read by the native
reader, the result and the exceptions made."""

from __future__ import annotations

import operator
import os
import stat
from collections.abc import Callable, Mapping, Sequence
from typing import IO, Any, Union, cast

import numpy as np

from . import _native
from ._errors import PlotFileError, open_error
from ._names import Selector, resolve, selectors
from ._plot import Plot, PlotInfo
from ._sources import OpenFileLike, Resolved
from ._sources import resolve as resolve_source

Source = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]", IO[bytes], OpenFileLike]
# "infer" (by the path's suffix), None, or a compression's name.
Compression = Union[str, None]
Progress = Callable[[int, "int | None"], object]
# A window of timesteps: a slice's start and stop (negative from the end).
Window = tuple["int | None", "int | None"]
# Parameter lines met before, and the columns selected for them (None: all, in order).
Known = tuple[list[str], "tuple[int, ...] | None"]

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
    compression: Compression = "infer",
    storage_options: Mapping[str, Any] | None = None,
) -> Plot:
    """Reads a plot file into compact binary32 columns: a `Plot`, a read-only `dict` from each
    kept parameter's name to a read-only NumPy float32 array over the reader's storage.

    Each value is the field's number rounded once, correctly, to binary32: bit for bit the
    values of `lumdex.native_read_zandro`. The interpreter lock is released while the file is
    read (other threads run, Ctrl-C ends the read), and nothing is ever written to standard
    output or error.

    Arguments:
        source: a path (`str`, `bytes` or any `os.PathLike`, such as `pathlib.Path`); a URL
            (`"s3://..."`, `"https://..."`, `"file://..."`, any fsspec protocol) or an fsspec
            `OpenFile`, opened through fsspec; or a binary file object, read with its
            `read(size)` until it gives `b""` and left open (`open(path, "rb")`,
            `io.BytesIO`). A text stream is a `TypeError`.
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
        compression: `"infer"` decompresses a path or URL whose name ends `.gz`, `.bz2`,
            `.xz` or `.zst` (any case); `"gzip"`, `"bz2"`, `"xz"` or `"zstd"` whatever the
            name (a file object too); `None` reads the bytes as they are. A decompressed
            source is read as a stream, on one thread.
        storage_options: a mapping for fsspec's file system when the source is a URL
            (credentials, headers, `block_size`); `None` for any other source.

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
        ImportError: a URL without fsspec, or a `.zst` without `compression.zstd` or the
            `zstandard` package; the message says what to install.
        MemoryError: the system refused memory; everything is released.

    Example::

        plot = lumdex_arrays.read("run42.plt", parameters=["TIME", 3])
        time, pressure = plot["TIME"], plot.column(1)
    """
    resolved, width, threads_asked, wanted = checked_reading(
        source, width, parameters, progress, threads, partial, compression, storage_options
    )
    window = window_of(timesteps, resolved.by_path)
    total = regular_size(resolved) if progress is not None else None
    with resolved.opened() as target:
        return read_checked(
            target,
            resolved.path,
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
        make_error=error_maker(path),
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


def info(
    source: Source,
    width: int | None = None,
    *,
    compression: Compression = "infer",
    storage_options: Mapping[str, Any] | None = None,
) -> PlotInfo:
    """What the header and parameter lines say, without reading the values.

    Arguments:
        source: a path (`str`, `bytes` or any `os.PathLike`, such as `pathlib.Path`); a URL
            (`"s3://..."`, `"https://..."`, `"file://..."`, any fsspec protocol) or an fsspec
            `OpenFile`, opened through fsspec; or a binary file object, read with its
            `read(size)` until it gives `b""` and left open (`open(path, "rb")`,
            `io.BytesIO`). A text stream is a `TypeError`.
        width: the field width to report; `None` tells it from the first value line (12 or
            15 bytes a field), or leaves it `None` where that line tells none.
        compression: `"infer"` decompresses a path or URL whose name ends `.gz`, `.bz2`,
            `.xz` or `.zst` (any case); `"gzip"`, `"bz2"`, `"xz"` or `"zstd"` whatever the
            name (a file object too); `None` reads the bytes as they are. A decompressed
            source is read as a stream, on one thread.
        storage_options: a mapping for fsspec's file system when the source is a URL
            (credentials, headers, `block_size`); `None` for any other source.

    Returns:
        PlotInfo: a frozen record of `path`, `header`, `labels`, `names`, `units` (of every
        parameter), `n_parameters`, `width` and `n_timesteps`, the complete timesteps the
        line feeds tell (no value parsed, so damage in the values is not seen).

    Raises:
        PlotFileError: the file cannot be opened (an `OSError` subclass, as for `read`), or
            its header or parameter lines are damaged: `read`'s failure for them.
        TypeError, ValueError: a wrong argument, before any file is opened.
        ImportError: as for `read`.
    """
    resolved = resolve_source(source, compression, storage_options)
    width = checked_width(width)
    with resolved.opened() as target:
        got = _native.info(source=target, make_error=error_maker(resolved.path), width=width)
    return PlotInfo(
        path=resolved.path,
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
    compression: object = "infer",
    storage_options: object = None,
) -> tuple[Resolved, int | None, int | None, list[Selector] | None]:
    """The arguments a read and a read in chunks share, checked in one order: the source (and
    how to open it), the width, the threads asked, the selectors."""
    resolved = resolve_source(source, compression, storage_options)
    checked = checked_width(width)
    threads_asked = thread_count(threads, "threads")
    wanted = selectors(parameters)
    if progress is not None and not callable(progress):
        raise TypeError(f"progress must be callable or None, not {type(progress).__name__}")
    if not isinstance(partial, bool):
        raise TypeError(f"partial must be a bool, not {type(partial).__name__}")
    return resolved, checked, threads_asked, wanted


def regular_size(resolved: Resolved) -> int | None:
    """The size of a source the native reader reads by path, when it is a regular file; None
    for a stream (a decompressed one too: its size is not known before its end)."""
    return None if resolved.by_path is None else file_size(resolved.by_path)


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


def error_maker(path: str | None) -> Callable[..., PlotFileError]:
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
