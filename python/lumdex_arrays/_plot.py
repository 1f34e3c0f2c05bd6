"""What a read gives: `Plot` (the values of the kept parameters and what the file says of them)
and `PlotInfo` (what the header and parameter lines say)."""

from __future__ import annotations

import operator
import pickle
import sys
from array import array
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, cast

from ._names import unknown_name

if TYPE_CHECKING:
    import numpy
    import pandas  # type: ignore[import-untyped, unused-ignore]


@dataclass(frozen=True, slots=True)
class PlotInfo:
    """What a plot file's header and parameter lines say (`lumdex_arrays.info`)."""

    path: str | None
    """The file's path, or None for a file object."""
    header: str
    """The header line, without its line end."""
    labels: tuple[str, ...]
    """The parameter lines, without their line ends."""
    names: tuple[str, ...]
    """Each parameter's name, by the naming rule (unique)."""
    units: tuple[str, ...]
    """Each parameter's unit, "" where its line gives none."""
    width: int | None
    """The field width given, or told by the first value line; None when it cannot be told."""
    n_parameters: int
    """The parameter count of the header line."""


class Plot:
    """The values of a plot file's kept parameters, one read-only buffer of binary32 each.

    `plot[i]` (an index among the kept parameters, negative ones from the end) and
    `plot["NAME"]` give one parameter's values as a `memoryview` of format 'f', 4 bytes a
    value, which NumPy views without a copy (`numpy.asarray(plot["TIME"])`). `len(plot)` is the
    number of timesteps, `iter(plot)` yields the names and `plot.items()` the (name, values)
    pairs. Each access gives a view of its own: releasing it leaves the plot as it was.
    Pickling keeps the raw binary32 values.
    """

    __slots__ = ("_path", "_width", "_header", "_labels", "_names", "_units", "_indices",
                 "_n_timesteps", "_columns", "_by_name")

    def __init__(self, *, path: str | None, width: int | None, header: str,
                 labels: Sequence[str], names: Sequence[str], units: Sequence[str],
                 indices: Sequence[int], n_timesteps: int,
                 columns: Sequence[memoryview[float]]) -> None:
        self._path = path
        self._width = width
        self._header = header
        self._labels = tuple(labels)
        self._names = tuple(names)
        self._units = tuple(units)
        self._indices = tuple(indices)
        self._n_timesteps = n_timesteps
        self._columns = tuple(columns)
        self._by_name = {name: k for k, name in enumerate(self._names)}

    @property
    def path(self) -> str | None:
        """The file's path, or None for a file object."""
        return self._path

    @property
    def width(self) -> int | None:
        """The field width in bytes, given or told; None for a file without timesteps read
        without a width."""
        return self._width

    @property
    def header(self) -> str:
        """The header line, without its line end."""
        return self._header

    @property
    def labels(self) -> tuple[str, ...]:
        """The kept parameters' lines, without their line ends."""
        return self._labels

    @property
    def names(self) -> tuple[str, ...]:
        """The kept parameters' names (unique)."""
        return self._names

    @property
    def units(self) -> tuple[str, ...]:
        """The kept parameters' units, "" where a line gives none."""
        return self._units

    @property
    def indices(self) -> tuple[int, ...]:
        """Each kept parameter's index in the file."""
        return self._indices

    @property
    def n_parameters(self) -> int:
        """The number of kept parameters."""
        return len(self._columns)

    @property
    def n_timesteps(self) -> int:
        """The number of timesteps (blocks) of the file."""
        return self._n_timesteps

    def __len__(self) -> int:
        return self._n_timesteps

    def __getitem__(self, key: int | str) -> memoryview[float]:
        if isinstance(key, str):
            if key not in self._by_name:
                raise KeyError(unknown_name(key, self._names))
            return self._columns[self._by_name[key]][:]
        try:
            if isinstance(key, bool):
                raise TypeError
            position = operator.index(key)
        except TypeError:
            raise TypeError("a plot is indexed by an int or a name, not "
                            f"{type(key).__name__}") from None
        if not -len(self._columns) <= position < len(self._columns):
            raise IndexError(f"index {position} is out of range for {len(self._columns)} "
                             f"kept parameter{'' if len(self._columns) == 1 else 's'}")
        # A new view over the kept one: a caller's release() ends only its own.
        return self._columns[position][:]

    def __iter__(self) -> Iterator[str]:
        return iter(self._names)

    def __contains__(self, name: object) -> bool:
        return name in self._by_name

    def items(self) -> Iterator[tuple[str, memoryview[float]]]:
        """The (name, values) pairs of the kept parameters, in order."""
        return zip(self._names, (column[:] for column in self._columns))

    def to_numpy(self) -> numpy.ndarray[Any, numpy.dtype[numpy.float32]]:
        """A new float32 array of shape (timesteps, parameters), in column order (each
        parameter's values contiguous): the values copied once. Needs NumPy."""
        import numpy as np

        out = np.empty((len(self._columns), self._n_timesteps), dtype=np.float32)
        for row, column in zip(out, self._columns):
            row[:] = np.frombuffer(column, dtype=np.float32)
        return out.T

    def to_pandas(self) -> pandas.DataFrame:
        """A DataFrame of float32 columns named by `names`, over `to_numpy()`'s array. Needs
        pandas."""
        import pandas as pd  # pyright: ignore[reportMissingTypeStubs]

        return pd.DataFrame(self.to_numpy(), columns=list(self._names), copy=False)

    def __repr__(self) -> str:
        where = "a file object" if self._path is None else repr(self._path)
        kept = len(self._columns)
        return (f"<Plot of {where}: {kept} parameter{'' if kept == 1 else 's'}, "
                f"{self._n_timesteps} timestep{'' if self._n_timesteps == 1 else 's'}, "
                f"width {self._width}>")

    def __reduce_ex__(self, protocol: Any) -> tuple[Any, ...]:
        # Protocol 5 hands the buffers to a pickler that takes them out of band, unchanged.
        if isinstance(protocol, int) and protocol >= 5:
            columns: tuple[Any, ...] = tuple(pickle.PickleBuffer(c) for c in self._columns)
        else:
            columns = tuple(c.tobytes() for c in self._columns)
        return _restore, (self._path, self._width, self._header, self._labels, self._names,
                          self._units, self._indices, self._n_timesteps, sys.byteorder, columns)


def values_view(buffer: Any, byteorder: str = sys.byteorder) -> memoryview[float]:
    """A read-only binary32 view of a buffer's bytes, in this machine's byte order."""
    view = memoryview(buffer).cast("B")
    if byteorder != sys.byteorder:
        swapped = array("f")
        swapped.frombytes(view)
        swapped.byteswap()
        return cast("memoryview[float]", memoryview(swapped).toreadonly())
    values = view.cast("f").toreadonly()
    # mypy knows that the cast gives floats; pyright does not.
    return cast("memoryview[float]", values)  # type: ignore[redundant-cast, unused-ignore]


def _restore(path: object, width: object, header: object, labels: object, names: object,
             units: object, indices: object, n_timesteps: object, byteorder: object,
             columns: object) -> Plot:
    # A pickle may come from anywhere: what does not fit is refused here, never met later.
    _check_pickled(path, width, header, labels, names, units, indices, n_timesteps, byteorder)
    count = cast(int, n_timesteps)
    if not isinstance(columns, (tuple, list)):
        raise _contradiction(f"the columns are {type(columns).__name__}, not a tuple")
    given = cast("Sequence[object]", columns)
    kept = len(cast("Sequence[str]", names))
    if len(given) != kept:
        raise _contradiction(f"{len(given)} columns for {kept} names")
    views: list[memoryview[float]] = []
    for k, column in enumerate(given):
        try:
            size = memoryview(cast(Any, column)).cast("B").nbytes
        except (TypeError, ValueError):
            raise _contradiction(f"column {k} is {type(column).__name__}, not a contiguous "
                                 "buffer") from None
        if size != 4 * count:
            raise _contradiction(f"column {k} holds {size} bytes, not {4 * count} for "
                                 f"{count} timesteps")
        views.append(values_view(column, cast(str, byteorder)))
    return Plot(path=cast("str | None", path), width=cast("int | None", width),
                header=cast(str, header), labels=cast("Sequence[str]", labels),
                names=cast("Sequence[str]", names), units=cast("Sequence[str]", units),
                indices=cast("Sequence[int]", indices), n_timesteps=count, columns=views)


def _contradiction(what: str) -> ValueError:
    return ValueError(f"the pickled Plot does not fit together: {what}")


def _is_int(value: object) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def _check_pickled(path: object, width: object, header: object, labels: object, names: object,
                   units: object, indices: object, n_timesteps: object, byteorder: object) -> None:
    if path is not None and not isinstance(path, str):
        raise _contradiction(f"the path is {type(path).__name__}, not str or None")
    if width is not None and not (_is_int(width) and 0 <= cast(int, width) <= 2**32 - 1):
        raise _contradiction(f"the width is {width!r}, not None or from 0 to {2**32 - 1}")
    if not isinstance(header, str):
        raise _contradiction(f"the header is {type(header).__name__}, not str")
    # len(plot) is the count of timesteps: it must be a size.
    if not (_is_int(n_timesteps) and 0 <= cast(int, n_timesteps) <= sys.maxsize):
        raise _contradiction(f"n_timesteps is {n_timesteps!r}, not from 0 to {sys.maxsize}")
    if byteorder not in ("little", "big"):
        raise _contradiction(f"the byte order is {byteorder!r}, not 'little' or 'big'")
    lists = {"labels": labels, "names": names, "units": units, "indices": indices}
    for what, items in lists.items():
        if not isinstance(items, (tuple, list)):
            raise _contradiction(f"the {what} are {type(items).__name__}, not a tuple")
        index = what == "indices"
        for k, item in enumerate(cast("Sequence[object]", items)):
            fits = _is_int(item) and cast(int, item) >= 0 if index else isinstance(item, str)
            if not fits:
                kind = "a parameter's index" if index else "str"
                raise _contradiction(f"{what}[{k}] is {item!r}, not {kind}")
    sizes = {what: len(cast("Sequence[object]", items)) for what, items in lists.items()}
    if len(set(sizes.values())) != 1:
        raise _contradiction(", ".join(f"{size} {what}" for what, size in sizes.items()))
    for what in ("names", "indices"):
        seen: set[object] = set()
        for item in cast("Sequence[object]", lists[what]):
            if item in seen:
                raise _contradiction(f"{item!r} is among the {what} twice")
            seen.add(item)
