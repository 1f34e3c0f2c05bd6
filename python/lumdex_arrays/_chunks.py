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
    """Reads a file a window of timesteps at a time: yields `Plot`s of at most `timesteps`
    timesteps each, in file order, each with its `first_timestep`; their columns end to end are
    the full read's, bit for bit.

    For a path, memory holds one chunk's values: each chunk is read from where the last ended,
    the file read once. A file object cannot be read again from a block: it is read whole and
    cut into chunks, and so is a decompressed or remote source. A file without timesteps
    yields nothing. Chunks are read in the calling
    thread.

    Arguments:
        source: a path (`str`, `bytes` or any `os.PathLike`, such as `pathlib.Path`); a URL
            (`"s3://..."`, `"https://..."`, `"file://..."`, any fsspec protocol) or an fsspec
            `OpenFile`, opened through fsspec; or a binary file object, read with its
            `read(size)` until it gives `b""` and left open (`open(path, "rb")`,
            `io.BytesIO`). A text stream is a `TypeError`.
        timesteps: the largest chunk, an `int` of at least 1.
        width: the field width in bytes, an `int` from 0 to 4294967295 (12 for files of 6
            digits, 15 for 9). `None` tells it from the first value line, which must then be
            12 or 15 bytes a field.
        parameters: `None` for all, or an iterable of indices (the position in the file, 0
            for parameter 0, negative from the end) and exact names: only those are kept, in
            that order. Every field is still read and checked.
        progress: as for `read`; for a path it is called after each chunk with the bytes
            read through.
        threads: as for `read`, for counting line feeds.
        partial: `True` ends the iteration at a failure inside a timestep block, after the
            complete timesteps of its chunk (that chunk's `failure` set), instead of raising.
        compression: `"infer"` decompresses a path or URL whose name ends `.gz`, `.bz2`,
            `.xz` or `.zst` (any case); `"gzip"`, `"bz2"`, `"xz"` or `"zstd"` whatever the
            name (a file object too); `None` reads the bytes as they are. A decompressed
            source is read as a stream, on one thread.
        storage_options: a mapping for fsspec's file system when the source is a URL
            (credentials, headers, `block_size`); `None` for any other source.

    Yields:
        Plot: the next chunk.

    Raises:
        PlotFileError: as `read` raises it. At a failure inside a block, the complete
            timesteps of its chunk come first, as a shorter chunk with `failure` set; a
            failure in the header or parameter lines raises at the first chunk.
        TypeError, ValueError: a wrong argument, at the call.
    """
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
