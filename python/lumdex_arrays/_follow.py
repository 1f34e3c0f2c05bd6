"""`follow`: a plot file that another process is still writing, read as it grows. Only lines
whose line feed has been written are read, so a block is taken once all of it is there; a
failure in a line not yet complete is waited out, one in a complete line raised."""

from __future__ import annotations

import os
import time
from collections.abc import Iterator, Sequence
from typing import IO

from ._errors import FailureKind, PlotFileError
from ._names import Selector, selectors
from ._plot import Plot
from ._read import checked_width, info, read_checked, whole_number
from ._sources import source_of

_PIECE = 1 << 20


def follow(
    path: str | bytes | os.PathLike[str] | os.PathLike[bytes],
    width: int | None = None,
    *,
    parameters: Sequence[Selector] | None = None,
    poll: float = 0.5,
    idle_timeout: float | None = None,
) -> Iterator[Plot]:
    """Follows a file that another process is still writing: yields a `Plot` of the new
    complete timesteps each time some appear (`first_timestep` says where they start); their
    columns end to end are the full read of the finished file.

    Only lines whose line feed is written are read; an incomplete block, line or CR LF pair is
    waited for. The file stays open while the generator lives; `close()` (or leaving a `for`
    loop) closes it, and Ctrl-C stops it at once.

    Arguments:
        path: a path (`str`, `bytes` or `os.PathLike`); a file object is a `TypeError`.
        width: the field width in bytes, an `int` from 0 to 4294967295 (12 for files of 6
            digits, 15 for 9). `None` tells it from the first value line, which must then be
            12 or 15 bytes a field.
        parameters: `None` for all, or an iterable of indices (the position in the file, 0
            for parameter 0, negative from the end) and exact names: only those are kept, in
            that order. Every field is still read and checked.
        poll: seconds between looks at the file's size, 0 or more.
        idle_timeout: `None` to follow for good; else seconds: once the file has not grown
            for that long, the rest is read as a full read would (a last line lacking only
            its line feed is taken) and the generator ends.

    Yields:
        Plot: the timesteps completed since the last one.

    Raises:
        PlotFileError: damage in a complete line (the full read's failure, after the
            timesteps before it); `PlotFileNotFoundError` at the call for a missing path;
            kind `FailureKind.TRUNCATED` when the file shrinks.
        TypeError, ValueError: a wrong argument, at the call.
    """
    target, shown = source_of(path)
    if shown is None:
        raise TypeError("follow takes a path, not a file object")
    width = checked_width(width)
    wanted = selectors(parameters)
    poll = _seconds(poll, "poll")
    idle = None if idle_timeout is None else _seconds(idle_timeout, "idle_timeout")
    try:
        file = open(target, "rb")  # noqa: SIM115 - the generator owns it
    except OSError:
        info(path, compression=None)  # raises the package's error for the open
        raise
    return _follow(file, target, shown, width, wanted, poll, idle)


def _seconds(value: object, what: str) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{what} must be a number of seconds, not {type(value).__name__}")
    if not value >= 0:
        raise ValueError(f"{what} must be at least 0, not {value}")
    return float(value)


def _follow(
    file: IO[bytes],
    target: str | bytes,
    path: str,
    width: int | None,
    wanted: list[Selector] | None,
    poll: float,
    idle: float | None,
) -> Iterator[Plot]:
    with file:
        size = 0  # bytes looked at
        feeds = 0  # line feeds in them
        head: int | None = None  # header and parameter lines, once they are all there
        per_block = 0
        first = 0  # the next timestep to yield
        resume: int | None = None
        last_growth = time.monotonic()
        while True:
            now_size = os.fstat(file.fileno()).st_size
            if now_size < size:
                raise PlotFileError(
                    f"the file shrank from {size} to {now_size} bytes",
                    path=path,
                    kind=FailureKind.TRUNCATED,
                )
            if now_size > size:
                feeds += _count_feeds(file, size, now_size)
                size = now_size
                last_growth = time.monotonic()
                if head is None:
                    count = _count_when_complete(target, width, feeds)
                    if count is not None:
                        head, per_block = count + 1, 1 + (count + 9) // 10
                if head is not None:
                    complete = max(feeds - head, 0) // per_block
                    if complete > first:
                        offsets: list[int | None] = []
                        plot = read_checked(
                            target,
                            path,
                            width,
                            wanted,
                            None,
                            None,
                            partial=True,
                            window=(first, complete),
                            resume=resume,
                            offsets=offsets,
                        )
                        if plot.n_timesteps:
                            yield plot
                        if plot.failure is not None:
                            raise plot.failure
                        first, resume = complete, offsets[0]
            elif idle is not None and time.monotonic() - last_growth >= idle:
                # The writer is done: what a full read makes of the rest, then the end.
                if head is None:
                    info(target, width)
                    return
                plot = read_checked(
                    target,
                    path,
                    width,
                    wanted,
                    None,
                    None,
                    partial=True,
                    window=(first, None),
                    resume=resume,
                )
                if plot.n_timesteps:
                    yield plot
                if plot.failure is not None:
                    raise plot.failure
                return
            time.sleep(poll)


def _count_feeds(file: IO[bytes], start: int, end: int) -> int:
    file.seek(start)
    feeds = 0
    while start < end:
        piece = file.read(min(_PIECE, end - start))
        if not piece:
            break
        feeds += piece.count(b"\n")
        start += len(piece)
    return feeds


def _count_when_complete(target: str | bytes, width: int | None, feeds: int) -> int | None:
    """The parameter count once the header and parameter lines are all complete; a failure in
    a complete line raises."""
    try:
        got = info(target, width)
    except PlotFileError as error:
        if error.line is not None and error.line > feeds:
            return None
        raise
    count = whole_number(got.n_parameters, "the parameter count")
    return count if feeds >= count + 1 else None
