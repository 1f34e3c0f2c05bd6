"""`iter_chunks`: a file read a window of timesteps at a time, each window starting where the
last one ended, so that memory holds one chunk's values."""

from __future__ import annotations

from collections.abc import Iterator, Mapping, Sequence
from typing import Any

from ._names import Selector
from ._plot import Plot
from ._read import (
    Compression,
    Progress,
    Source,
    checked_reading,
    file_size,
    read_checked,
    whole_number,
)
from ._sources import Resolved


def iter_chunks(
    source: Source,
    timesteps: int,
    width: int | None = None,
    *,
    parameters: Sequence[Selector] | None = None,
    progress: Progress | None = None,
    threads: int | None = None,
    partial: bool = False,
    compression: Compression = "infer",
    storage_options: Mapping[str, Any] | None = None,
) -> Iterator[Plot]:
    """Yields `Plot`s of at most `timesteps` timesteps each, in file order; see the package's
    documentation. `compression` and `storage_options` as for `read`; a decompressed or remote
    source is read whole and cut, as a file object is."""
    size = whole_number(timesteps, "timesteps")
    if size < 1:
        raise ValueError(f"timesteps must be at least 1, not {size}")
    resolved, width, threads_asked, wanted = checked_reading(
        source, width, parameters, progress, threads, partial, compression, storage_options
    )
    if resolved.by_path is None or resolved.path is None:
        return _stream_chunks(resolved, width, wanted, progress, threads_asked, size, partial)
    return _file_chunks(
        resolved.by_path, resolved.path, width, wanted, progress, threads_asked, size, partial
    )


def _file_chunks(
    target: str | bytes,
    path: str,
    width: int | None,
    wanted: list[Selector] | None,
    progress: Progress | None,
    threads: int | None,
    size: int,
    partial: bool,
) -> Iterator[Plot]:
    first = 0
    resume: int | None = None
    total = file_size(target) if progress is not None else None
    while True:
        offsets: list[int | None] = []
        plot = read_checked(
            target,
            path,
            width,
            wanted,
            None,
            None,
            threads=threads,
            partial=True,
            window=(first, first + size),
            resume=resume,
            offsets=offsets,
        )
        if progress is not None and offsets and offsets[0] is not None:
            progress(offsets[0], total)
        failure, got = plot.failure, plot.n_timesteps
        if got:
            yield plot
        del plot  # the caller's chunk alone stays alive while the next is read
        if failure is not None:
            if partial:
                return
            raise failure
        if got < size:
            return
        first += size
        resume = offsets[0]


def _stream_chunks(
    resolved: Resolved,
    width: int | None,
    wanted: list[Selector] | None,
    progress: Progress | None,
    threads: int | None,
    size: int,
    partial: bool,
) -> Iterator[Plot]:
    # A stream cannot be read again from a block: it is read whole and cut.
    with resolved.opened() as target:
        whole = read_checked(
            target, resolved.path, width, wanted, progress, None, threads=threads, partial=True
        )
    columns = [whole.column(i) for i in range(whole.n_parameters)]
    for first in range(0, whole.n_timesteps, size):
        end = min(first + size, whole.n_timesteps)
        yield Plot(
            path=resolved.path,
            width=whole.width,
            header=whole.header,
            labels=whole.labels,
            names=whole.names,
            units=whole.units,
            indices=whole.indices,
            n_timesteps=end - first,
            columns=[c[first:end] for c in columns],
            first_timestep=first,
            failure=whole.failure if end == whole.n_timesteps else None,
        )
    if whole.failure is not None and not partial:
        raise whole.failure
