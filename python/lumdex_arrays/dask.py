"""Many plot files as one lazy Dask DataFrame: `read_dataframe(paths)`, one partition a file.

    import lumdex_arrays.dask
    frame = lumdex_arrays.dask.read_dataframe(sorted(folder.glob("*.plt")))
    frame[["run", "PRESSURE"]].groupby("run", observed=True).max().compute()

Needs dask[dataframe] (and pandas); the workers of a distributed cluster need lumdex.
"""

from __future__ import annotations

import os
from collections.abc import Iterable, Sequence
from typing import TYPE_CHECKING, Any, Final, Union, cast

import numpy as np

from ._names import Selector, resolve, selectors
from ._plot import column_matrix
from ._read import checked_width, info, read

if TYPE_CHECKING:
    import dask.dataframe  # pyright: ignore[reportMissingTypeStubs]
    import pandas  # type: ignore[import-untyped, unused-ignore]

__all__ = ["RUN", "read_dataframe"]

RUN: Final = "run"
"""The name of the column that holds each row's path."""

Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


def read_dataframe(
    paths: Iterable[Path], parameters: Sequence[Selector] | None = None, *, width: int | None = None
) -> dask.dataframe.DataFrame:
    """A lazy DataFrame of the files in `paths`, one partition a file in their order: the
    column "run", categorical, holding each row's path as given, then one float32 column per
    kept parameter, chosen by `parameters` (names or indices, as `read` takes them) in the
    first file and by name in the others. Columns the computation does not use are not read.
    A damaged file raises its PlotFileError where the frame is computed."""
    import dask.config  # pyright: ignore[reportMissingTypeStubs]
    import dask.dataframe as dd  # pyright: ignore[reportMissingTypeStubs]
    import pandas as pd  # pyright: ignore[reportMissingTypeStubs]

    runs = [os.fsdecode(os.fspath(path)) for path in paths]
    if not runs:
        raise ValueError("read_dataframe needs at least one path")
    width = checked_width(width)
    wanted = selectors(parameters)
    names = info(runs[0], width).names
    kept = [names[k] for k in resolve(wanted, list(names))] if wanted is not None else names
    if RUN in kept:
        raise ValueError(f"a parameter is named {RUN!r}, the name of the column of paths")
    from dask.dataframe.utils import (  # pyright: ignore[reportMissingTypeStubs]
        UNKNOWN_CATEGORIES,
    )

    # Each partition knows only its own path: the categories are known once computed.
    meta = pd.DataFrame(
        {
            RUN: pd.Categorical([], categories=[UNKNOWN_CATEGORIES]),
            **{name: np.empty(0, np.float32) for name in kept},
        }
    )
    # Dask passes `columns`, the columns a computation uses, to each partition's call. Its
    # conversion of object strings to Arrow ones would be a task more a file, doing nothing:
    # the frame holds no strings but the categories, which it leaves alone.
    from_map: Any = dd.from_map  # pyright: ignore[reportUnknownMemberType, reportUnknownVariableType]
    with dask.config.set({"dataframe.convert-string": False}):
        frame = from_map(
            _partition,
            runs,
            meta=meta,
            label="read-plot",
            enforce_metadata=False,
            kept=tuple(kept),
            width=width,
        )
    return cast("dask.dataframe.DataFrame", frame)


def _partition(
    run: str, columns: Sequence[str] | None = None, *, kept: tuple[str, ...], width: int | None
) -> pandas.DataFrame:
    import pandas as pd  # pyright: ignore[reportMissingTypeStubs]

    used = (RUN, *kept) if columns is None else tuple(columns)
    values = [name for name in used if name != RUN]
    plot = read(run, width, parameters=values)
    # One float32 block rather than a block a column: the copy costs less than what pandas
    # and Dask spend on each block when they pickle, send and concatenate the partitions.
    frame: Any = pd.DataFrame(
        column_matrix([plot[name] for name in values], plot.n_timesteps), columns=values, copy=False
    )
    if RUN in used:
        categorical: Any = pd.Categorical
        codes = np.zeros(plot.n_timesteps, np.int8)
        frame.insert(used.index(RUN), RUN, categorical.from_codes(codes, categories=[run]))
    return cast("pandas.DataFrame", frame)
