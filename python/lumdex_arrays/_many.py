"""`read_many` and `iter_many`: many plot files read in one process, each by a worker thread
(the reader releases the interpreter lock, so the workers read at once), or by the caller's
thread when no worker can be had, their results handed to the caller's thread; the rules are in
docs/arrays.md, "read_many and iter_many"."""

from __future__ import annotations

import atexit
import heapq
import os
import sys
import threading
import weakref
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from dataclasses import dataclass
from typing import Any, Literal, Union, cast, overload

from . import _native
from ._errors import PlotFileError
from ._names import Selector, selectors
from ._plot import Plot
from ._read import Compression, Known, Source, checked_width, read_checked, thread_count
from ._sources import Resolved, expand_paths, resolve

# What stands in a file's place with errors="return": its PlotFileError, or the KeyError,
# IndexError or ValueError of a selection that does not fit the file's parameters.
Failure = Union[PlotFileError, LookupError, ValueError]
FilesProgress = Callable[[int, int], object]

# How long the caller waits at most before its signal handlers run (Windows' waits are not cut
# by a signal).
_WAKE_SECONDS = 0.1


def _exiting() -> bool:
    # The main thread has ended (a thread that outlives it, or an atexit handler, calls) or the
    # interpreter is finalising: no worker is started then, the caller's thread reads.
    return not threading.main_thread().is_alive() or sys.is_finalizing()


class _Stopped(BaseException):
    """Ends a worker's read once the call is being left."""


# The runs under way. The interpreter does not wait for the workers (native threads), so
# they end before it finalises, with none of their reads left inside the reader; what they
# left is read by the caller's thread.
_runs: weakref.WeakSet[_Run] = weakref.WeakSet()


def _end_every_run_s_workers() -> None:
    for run in list(_runs):
        run.end_workers()


atexit.register(_end_every_run_s_workers)


@dataclass(frozen=True, slots=True)
class _Outcome:
    index: int
    value: Plot | BaseException
    ends: bool  # no new file starts after it, and the call raises it (or one before it)


class _Run:
    """The files of one call and its workers' shared state, under one condition."""

    def __init__(
        self,
        targets: list[Resolved],
        width: int | None,
        wanted: list[Selector] | None,
        errors: str,
        waiting_limit: int,
    ) -> None:
        self.targets = targets
        self._width = width
        self._wanted = wanted
        self._errors = errors
        # A new file starts only while fewer results than this wait for the caller: an
        # iter_many whose caller is slow does not read ahead without bound.
        self._waiting_limit = waiting_limit
        self._changed = threading.Condition()
        self._next = 0
        self._running = 0
        self._finished: list[_Outcome] = []
        self._closing = False  # no new file starts
        self._stopped = False  # reads end at their next check, results are dropped
        self._fatal: BaseException | None = None
        # Ends the reads under way from any thread, with no call into Python during a read.
        self._stop_flag = _native.StopFlag(_Stopped)
        self.workers = _native.Workers()
        self._inline = False  # the caller's thread reads, the workers take nothing
        self._left: list[int] = []  # files whose reads the workers' end cut, to read again
        # The last new parameter lines and their selection, for the files that share them.
        self._known: Known | None = None
        _runs.add(self)

    # ------------------------------------------------------------------ the workers' side

    def work(self) -> None:
        while (index := self._take(inline=False)) is not None:
            self._read_and_keep(index, self._stop_flag)

    def read_inline(self) -> None:
        """Reads the next file in the caller's thread, if any is left."""
        self._inline = True
        if (index := self._take(inline=True)) is not None:
            self._read_and_keep(index, self._stop_flag)

    def _read_and_keep(self, index: int, flag: _native.StopFlag) -> None:
        outcome = self._read(index, flag)
        with self._changed:
            self._running -= 1
            if outcome is None and flag is not self._stop_flag and not self._stopped:
                heapq.heappush(self._left, index)  # cut by the workers' end, not the call's
            elif outcome is not None and not self._stopped:
                self._finished.append(outcome)
                self._closing = self._closing or outcome.ends
            self._changed.notify_all()

    def _take(self, inline: bool) -> int | None:
        with self._changed:
            while (
                not inline
                and not self._inline
                and not self._closing
                and self._next < len(self.targets)
                and len(self._finished) >= self._waiting_limit
            ):
                self._changed.wait(_WAKE_SECONDS)
            if (self._inline and not inline) or self._closing or self._stop_flag.is_set():
                return None
            self._running += 1
            if self._left:
                return heapq.heappop(self._left)
            if self._next >= len(self.targets):
                self._running -= 1
                return None
            self._next += 1
            return self._next - 1

    def _read(self, index: int, flag: _native.StopFlag) -> _Outcome | None:
        resolved = self.targets[index]
        selection_errors: list[Exception] = []
        learned: list[Known] = []
        try:
            # One thread a file: the workers share the cores file by file. A file with the
            # parameter lines of the last new ones is read with the lock released once.
            with resolved.opened() as target:
                plot = read_checked(
                    target,
                    resolved.path,
                    self._width,
                    self._wanted,
                    None,
                    None,
                    selection_errors,
                    threads=1,
                    stop=flag,
                    known=self._known,
                    learned=learned,
                )
            if learned:
                self._known = learned[0]
        except _Stopped:
            return None
        except PlotFileError as error:
            return _Outcome(index, error, ends=self._errors == "raise")
        except MemoryError as error:
            self._stop_for(error)
            return None
        except Exception as error:
            # A broken file object or the like ends the call, whatever `errors` says.
            is_file_failure = any(error is e for e in selection_errors)
            return _Outcome(index, error, ends=not is_file_failure or self._errors == "raise")
        except BaseException as error:
            self._stop_for(error)
            return None
        return _Outcome(index, plot, ends=False)

    def _stop_for(self, error: BaseException) -> None:
        with self._changed:
            if self._fatal is None:
                self._fatal = error
            self._stopped = self._closing = True
            self._stop_flag.set()
            self._changed.notify_all()

    # ------------------------------------------------------------------ the caller's side

    def stop(self) -> None:
        self._stop_flag.set()
        with self._changed:
            self._stopped = self._closing = True
            self._changed.notify_all()

    @property
    def inlined(self) -> bool:
        """Whether the caller's thread reads the files left."""
        return self._inline

    def end_workers(self) -> None:
        """Ends the workers' reads and waits for them; the files they leave are read by the
        caller's thread, with a flag of its own."""
        with self._changed:
            self._inline = True
            flag, self._stop_flag = self._stop_flag, _native.StopFlag(_Stopped)
            if self._stopped:
                self._stop_flag.set()
            self._changed.notify_all()
        flag.set()
        _join(self.workers)

    def results(self) -> tuple[list[_Outcome], bool]:
        """The outcomes finished since the last call, in the order they finished, and whether
        they are the last: while the run goes on, as soon as there are some (or none, when the
        caller's thread is to read next); once it closes, all of them when no file is being
        read any more. Raises a worker's fatal error."""
        with self._changed:
            while True:
                if self._fatal is not None:
                    raise self._fatal
                exhausted = self._closing or (self._next >= len(self.targets) and not self._left)
                # Reading in the caller's thread, with no worker left: its turn to read.
                turn = self._inline and self._running == 0
                if (
                    (self._finished and not self._closing)
                    or (exhausted and self._running == 0)
                    or turn
                ):
                    taken, self._finished = self._finished, []
                    self._changed.notify_all()
                    return taken, exhausted and self._running == 0
                self._changed.wait(_WAKE_SECONDS)


def _worker_count(workers: object, files: int) -> int:
    count = thread_count(workers, "workers")
    if count is None:
        count = _native.default_threads(os.process_cpu_count())
    return max(1, min(count, files))


def _targets(sources: object, compression: object, storage_options: object) -> list[Resolved]:
    kind = type(sources).__name__
    if isinstance(sources, (str, bytes, os.PathLike)):
        sources = expand_paths(cast("str | bytes | os.PathLike[str]", sources))
    elif isinstance(sources, bytearray) or callable(getattr(sources, "read", None)):
        raise TypeError(
            f"sources must be an iterable of sources, not a single {kind}: pass "
            "[source] for one file"
        )
    if not isinstance(sources, Iterable):
        raise TypeError(f"sources must be an iterable of sources, not {kind}")
    targets: list[Resolved] = []
    streams: dict[int, int] = {}
    for index, source in enumerate(cast(Iterable[object], sources)):
        try:
            resolved = resolve(source, compression, storage_options)
        except (TypeError, ValueError) as error:
            if type(error) not in (TypeError, ValueError):
                raise
            raise type(error)(f"sources[{index}]: {error}") from None
        if resolved.identity is not None:
            # Two workers reading one stream would each get parts of the other's file.
            first = streams.setdefault(resolved.identity, index)
            if first != index:
                raise ValueError(
                    f"sources[{first}] and sources[{index}] are the same file "
                    "object: it can be read only once"
                )
        targets.append(resolved)
    return targets


def _prepared(
    sources: object,
    width: object,
    parameters: object,
    workers: object,
    errors: str,
    progress: object,
    compression: object,
    storage_options: object,
) -> tuple[_Run, int, FilesProgress | None]:
    targets = _targets(sources, compression, storage_options)
    checked = checked_width(width)
    wanted = selectors(parameters)
    if errors not in ("raise", "return"):
        raise ValueError(f"errors must be 'raise' or 'return', not {errors!r}")
    if progress is not None and not callable(progress):
        raise TypeError(f"progress must be callable or None, not {type(progress).__name__}")
    count = _worker_count(workers, len(targets))
    run = _Run(targets, checked, wanted, errors, count)
    return run, count, cast("FilesProgress | None", progress)


def _results(
    run: _Run, workers: int, progress: FilesProgress | None
) -> Iterator[tuple[int, Plot | Failure]]:
    total = len(run.targets)
    if total == 0:
        return
    try:
        # The threads are recorded in run.workers as they start: a Ctrl-C that lands after
        # start() still has them joined. None started, or one asked for (which would only hand
        # each result over, at about a tenth of a millisecond a file): the calling thread reads.
        if workers == 1 or _exiting() or run.workers.start(workers, run.work) == 0:
            run.read_inline()
        done = 0
        last = False
        while not last:
            outcomes, last = run.results()
            ending = [outcome for outcome in outcomes if outcome.ends]
            for outcome in outcomes:
                done += 1
                if progress is not None:
                    progress(done, total)
                if not ending:
                    yield outcome.index, cast("Plot | Failure", outcome.value)
            if ending:
                raise cast(BaseException, min(ending, key=lambda o: o.index).value)
            if run.inlined and not last:
                run.read_inline()
    finally:
        run.stop()
        _join(run.workers)


def _join(workers: _native.Workers) -> None:
    # Every worker is waited for, even through a second Ctrl-C, which is raised after.
    interrupted: KeyboardInterrupt | None = None
    while True:
        try:
            if workers.join(_WAKE_SECONDS):
                break
        except KeyboardInterrupt as error:
            interrupted = error
    if interrupted is not None:
        raise interrupted


@overload
def iter_many(
    sources: Iterable[Source] | str | os.PathLike[str],
    width: int | None = None,
    *,
    parameters: Sequence[Selector] | None = None,
    workers: int | None = None,
    errors: Literal["raise"] = "raise",
    progress: FilesProgress | None = None,
    compression: Compression = "infer",
    storage_options: Mapping[str, Any] | None = None,
) -> Iterator[tuple[int, Plot]]: ...
@overload
def iter_many(
    sources: Iterable[Source] | str | os.PathLike[str],
    width: int | None = None,
    *,
    parameters: Sequence[Selector] | None = None,
    workers: int | None = None,
    errors: str,
    progress: FilesProgress | None = None,
    compression: Compression = "infer",
    storage_options: Mapping[str, Any] | None = None,
) -> Iterator[tuple[int, Plot | Failure]]: ...
def iter_many(
    sources: Iterable[Source] | str | os.PathLike[str],
    width: int | None = None,
    *,
    parameters: Sequence[Selector] | None = None,
    workers: int | None = None,
    errors: str = "raise",
    progress: FilesProgress | None = None,
    compression: Compression = "infer",
    storage_options: Mapping[str, Any] | None = None,
) -> Iterator[tuple[int, Plot | Failure]]:
    """Reads many plot files as `read_many` does, and yields `(index, result)` as each file
    finishes, `index` being its place in `sources`. The arguments are checked at the call; the
    reading starts at the first `next`, and a new file starts only while fewer than `workers`
    results wait for the caller. Closing or dropping the iterator stops the workers.

    Arguments:
        sources: an iterable of what `read` takes (paths, URLs, file objects, mixed), made a
            list before anything is read; or one `str` or `os.PathLike` naming a folder (its
            `*.plt`, not recursive), a glob pattern (`**` recursive) or one file, expanded and
            sorted as `str` (`FileNotFoundError` when a folder or pattern gives none). One
            file object given twice is a `ValueError`.
        width: as for `read`, for every file.
        parameters: as for `read`, for every file.
        workers: the number of threads, an `int` of at least 1; `None` for the cores this
            process may use, up to 8. With one worker the calling thread reads the files.
        errors: `"raise"`: once a file fails no new file starts, those started finish, and
            the failure of the earliest file in `sources` is raised (the one a loop would
            raise). `"return"`: a failing file's `PlotFileError` (or the `KeyError`,
            `IndexError` or `ValueError` of a selection it does not fit) stands in its place.
        progress: `None`, or `progress(files_done, files_total)`, called in the calling thread
            after each file, failed ones included.
        compression: as for `read`, for every file.
        storage_options: as for `read`, for every file.

    Yields:
        tuple: `(index, Plot)`, or with `errors="return"` `(index, failure)` for a file that
        failed. After a failure with `errors="raise"` nothing more is yielded.

    Raises:
        PlotFileError: with `errors="raise"`, the earliest failing file's.
        TypeError, ValueError: a wrong argument, before any file is opened.
        KeyboardInterrupt, MemoryError: end the call at once (as does any other
            `BaseException` from a file object or `progress`), every worker stopped.
    """
    return _results(
        *_prepared(
            sources, width, parameters, workers, errors, progress, compression, storage_options
        )
    )


@overload
def read_many(
    sources: Iterable[Source] | str | os.PathLike[str],
    width: int | None = None,
    *,
    parameters: Sequence[Selector] | None = None,
    workers: int | None = None,
    errors: Literal["raise"] = "raise",
    progress: FilesProgress | None = None,
    compression: Compression = "infer",
    storage_options: Mapping[str, Any] | None = None,
) -> list[Plot]: ...
@overload
def read_many(
    sources: Iterable[Source] | str | os.PathLike[str],
    width: int | None = None,
    *,
    parameters: Sequence[Selector] | None = None,
    workers: int | None = None,
    errors: str,
    progress: FilesProgress | None = None,
    compression: Compression = "infer",
    storage_options: Mapping[str, Any] | None = None,
) -> list[Plot | Failure]: ...
def read_many(
    sources: Iterable[Source] | str | os.PathLike[str],
    width: int | None = None,
    *,
    parameters: Sequence[Selector] | None = None,
    workers: int | None = None,
    errors: str = "raise",
    progress: FilesProgress | None = None,
    compression: Compression = "infer",
    storage_options: Mapping[str, Any] | None = None,
) -> list[Any]:
    """Reads many plot files in one process, each by one of `workers` threads as `read` would
    read it, and gives their results in the order of `sources`.

    The reads release the interpreter lock, so the threads read at once; no worker thread is
    left once the call returns or raises.

    Arguments:
        sources: an iterable of what `read` takes (paths, URLs, file objects, mixed), made a
            list before anything is read; or one `str` or `os.PathLike` naming a folder (its
            `*.plt`, not recursive), a glob pattern (`**` recursive) or one file, expanded and
            sorted as `str` (`FileNotFoundError` when a folder or pattern gives none). One
            file object given twice is a `ValueError`.
        width: as for `read`, for every file.
        parameters: as for `read`, for every file.
        workers: the number of threads, an `int` of at least 1; `None` for the cores this
            process may use, up to 8. With one worker the calling thread reads the files.
        errors: `"raise"`: once a file fails no new file starts, those started finish, and
            the failure of the earliest file in `sources` is raised (the one a loop would
            raise). `"return"`: a failing file's `PlotFileError` (or the `KeyError`,
            `IndexError` or `ValueError` of a selection it does not fit) stands in its place.
        progress: `None`, or `progress(files_done, files_total)`, called in the calling thread
            after each file, failed ones included.
        compression: as for `read`, for every file.
        storage_options: as for `read`, for every file.

    Returns:
        list: a `Plot` for each source in order; with `errors="return"`, the failure in place
        of each file that failed.

    Raises:
        PlotFileError: with `errors="raise"`, the earliest failing file's.
        TypeError, ValueError: a wrong argument, before any file is opened.
        KeyboardInterrupt, MemoryError: end the call at once (as does any other
            `BaseException` from a file object or `progress`), every worker stopped.
    """
    found: dict[int, Plot | Failure] = {}
    for index, result in _results(
        *_prepared(
            sources, width, parameters, workers, errors, progress, compression, storage_options
        )
    ):
        found[index] = result
    return [found[index] for index in range(len(found))]
