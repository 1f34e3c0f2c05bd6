"""What a read gives: `Plot` (the values of the kept parameters and what the file says of them)
and `PlotInfo` (what the header and parameter lines say)."""

from __future__ import annotations

import operator
import pickle
import sys
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, NoReturn, cast, overload

import numpy as np
from numpy.typing import DTypeLike, NDArray

from . import _native
from ._errors import PlotFileError
from ._names import unknown_name

if TYPE_CHECKING:
    from _collections_abc import dict_items, dict_values

    import pandas  # type: ignore[import-untyped, unused-ignore]
    import polars
    import pyarrow  # type: ignore[import-untyped, unused-ignore]
    import xarray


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
    n_timesteps: int = 0
    """The complete timesteps the file's line feeds tell, no value parsed."""


# to_xarray's default coordinate, told from every value a caller may pass.
_xarray_default: Any = object()

Column = NDArray[np.float32]
"""One parameter's values: a read-only NumPy float32 array over the reader's storage."""


class Plot(dict[str, Column]):
    """The values of a plot file's kept parameters: a read-only `dict` from each kept
    parameter's name to its values, in the kept parameters' order.

    Each value is a read-only NumPy float32 array over the reader's storage, with no copy.
    `plot["TIME"]` takes names only; `plot.column(i)` takes an index among the kept
    parameters (negative ones from the end). Each access gives an array of its own, so nothing
    done to it changes the plot. `numpy.asarray(plot)` and `to_numpy()` are the timesteps x
    parameters matrix; `pandas.DataFrame(plot)` and `polars.DataFrame(plot)` take the columns
    by name. The Arrow PyCapsule interface hands the columns to Arrow consumers without a
    copy, with the units and the header in the schema's metadata. Two plots are equal when
    what the file says of the kept parameters and every value, bit for bit, are (the path
    aside). Pickling keeps the raw binary32 values.
    """

    __slots__ = (
        "_path",
        "_width",
        "_header",
        "_labels",
        "_names",
        "_units",
        "_indices",
        "_n_timesteps",
        "_columns",
        "_first_timestep",
        "_failure",
    )

    def __init__(
        self,
        *,
        path: str | None,
        width: int | None,
        header: str,
        labels: Sequence[str],
        names: Sequence[str],
        units: Sequence[str],
        indices: Sequence[int],
        n_timesteps: int,
        columns: Sequence[Column],
        first_timestep: int = 0,
        failure: PlotFileError | None = None,
    ) -> None:
        self._path = path
        self._width = width
        self._header = header
        self._labels = tuple(labels)
        self._names = tuple(names)
        self._units = tuple(units)
        self._indices = tuple(indices)
        self._n_timesteps = n_timesteps
        self._columns = tuple(columns)
        self._first_timestep = first_timestep
        self._failure = failure
        super().update(zip(self._names, self._columns))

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

    @property
    def first_timestep(self) -> int:
        """The file's index of the first timestep held (0 unless a window was read)."""
        return self._first_timestep

    @property
    def failure(self) -> PlotFileError | None:
        """For a partial read, the failure that ended it (the one a full read raises); None
        when the file's blocks were whole."""
        return self._failure

    def __getitem__(self, key: str) -> Column:
        given = cast(object, key)
        if isinstance(given, str):
            if not super().__contains__(given):
                raise KeyError(unknown_name(given, self._names))
            # A view of its own: a caller who reshapes it changes only that view.
            return super().__getitem__(given).view()
        if isinstance(given, int) and not isinstance(given, bool):
            raise KeyError(
                f"a plot is keyed by name; plot.column({given}) gives the kept "
                f"parameter at index {given}"
            )
        raise KeyError(given)

    def column(self, index: int) -> Column:
        """The values of the kept parameter at `index` (negative ones from the end); an index
        among the kept parameters, not in the file (`indices` maps one to the other)."""
        return self._columns[self._kept_position(index)].view()

    def _kept_position(self, index: int) -> int:
        try:
            if isinstance(index, bool):
                raise TypeError
            position = operator.index(index)
        except TypeError:
            raise TypeError(
                "a column is chosen by an int index among the kept parameters, "
                f"not {type(index).__name__}"
            ) from None
        kept = len(self._columns)
        if not -kept <= position < kept:
            raise IndexError(
                f"index {position} is out of range for {kept} kept "
                f"parameter{'' if kept == 1 else 's'}"
            )
        return position % kept

    def __iter__(self) -> Iterator[str]:
        # Also keeps dict(plot) and {**plot} from the stored arrays: they go through keys()
        # and __getitem__.
        return iter(self._names)

    def items(self) -> dict_items[str, Column]:
        return {name: column.view() for name, column in zip(self._names, self._columns)}.items()

    def values(self) -> dict_values[str, Column]:
        return {name: column.view() for name, column in zip(self._names, self._columns)}.values()

    @overload  # type: ignore[override, unused-ignore]
    def get(self, key: str, default: None = None, /) -> Column | None: ...
    @overload
    def get(self, key: str, default: Column, /) -> Column: ...
    @overload
    def get[T](self, key: str, default: T, /) -> Column | T: ...

    def get(self, key: str, default: object = None, /) -> object:
        given = cast(object, key)
        if isinstance(given, str) and super().__contains__(given):
            return self[given]
        return default

    def copy(self) -> dict[str, Column]:
        """A plain `dict` of the columns (arrays of their own over the same values)."""
        return dict(self)

    def __or__(self, other: Any) -> Any:
        if not isinstance(other, dict):
            return NotImplemented
        return {**self, **cast("dict[Any, Any]", other)}  # type: ignore[redundant-cast, unused-ignore]

    def __ror__(self, other: Any) -> Any:
        if not isinstance(other, dict):
            return NotImplemented
        return {**cast("dict[Any, Any]", other), **self}  # type: ignore[redundant-cast, unused-ignore]

    def __setitem__(self, *args: Any, **kwargs: Any) -> NoReturn:
        raise _read_only()

    def __delitem__(self, *args: Any, **kwargs: Any) -> NoReturn:
        raise _read_only()

    def __ior__(self, *args: Any, **kwargs: Any) -> NoReturn:
        raise _read_only()

    def clear(self, *args: Any, **kwargs: Any) -> NoReturn:
        raise _read_only()

    def pop(self, *args: Any, **kwargs: Any) -> NoReturn:
        raise _read_only()

    def popitem(self, *args: Any, **kwargs: Any) -> NoReturn:
        raise _read_only()

    def setdefault(self, *args: Any, **kwargs: Any) -> NoReturn:
        raise _read_only()

    def update(self, *args: Any, **kwargs: Any) -> NoReturn:
        raise _read_only()

    @classmethod
    def fromkeys(cls, *args: Any, **kwargs: Any) -> NoReturn:
        raise TypeError("a Plot is made by lumdex_arrays.read, not from keys")

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Plot):
            # A dict holds arrays, which have no single truth value to compare by.
            return False if isinstance(other, dict) else NotImplemented
        return (
            self._header,
            self._labels,
            self._names,
            self._units,
            self._indices,
            self._width,
            self._n_timesteps,
            self._first_timestep,
        ) == (
            other._header,
            other._labels,
            other._names,
            other._units,
            other._indices,
            other._width,
            other._n_timesteps,
            other._first_timestep,
        ) and all(
            np.array_equal(a.view(np.uint32), b.view(np.uint32))
            for a, b in zip(self._columns, other._columns)
        )

    def __ne__(self, other: object) -> bool:
        equal = self.__eq__(other)
        return equal if equal is NotImplemented else not equal

    __hash__ = None  # type: ignore[assignment, unused-ignore]

    def to_numpy(self) -> NDArray[np.float32]:
        """A new float32 array of shape (timesteps, parameters), in column order (each
        parameter's values contiguous): the values copied once."""
        return column_matrix(self._columns, self._n_timesteps)

    def __array__(self, dtype: DTypeLike | None = None, copy: bool | None = None) -> NDArray[Any]:
        if copy is False:
            raise ValueError("a plot's matrix is always a copy of its columns")
        matrix = self.to_numpy()
        return matrix if dtype is None else matrix.astype(dtype, copy=False)

    def to_pandas(self, index: str | int | None = None) -> pandas.DataFrame:
        """A DataFrame of float32 columns named by `names`, with the units by name in
        `attrs["units"]` and the header in `attrs["header"]`; `index`, a name or an index
        among the kept parameters, makes that parameter the frame's index. Needs pandas."""
        import pandas as pd  # pyright: ignore[reportMissingTypeStubs]

        keep = list(range(len(self._columns)))
        row_index: Any = None
        if index is not None:
            position = (
                self._position_of(index) if isinstance(index, str) else self._kept_position(index)
            )
            keep.remove(position)
            row_index = pd.Index(np.array(self._columns[position]), name=self._names[position])
        frame: Any = pd.DataFrame(
            column_matrix([self._columns[k] for k in keep], self._n_timesteps),
            columns=[self._names[k] for k in keep],
            index=row_index,
            copy=False,
        )
        frame.attrs["units"] = dict(zip(self._names, self._units))
        frame.attrs["header"] = self._header
        return cast("pandas.DataFrame", frame)

    def _position_of(self, name: str) -> int:
        if not super().__contains__(name):
            raise KeyError(unknown_name(name, self._names))
        return self._names.index(name)

    def __arrow_c_schema__(self) -> object:
        """The schema of the Arrow stream: a struct of float32 fields named by `names`, each
        with its unit under the metadata key "lumdex.unit", the header under "lumdex.header"."""
        return _native.arrow_schema(self._names, self._units, self._header)

    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object:
        """An Arrow stream of one record batch whose buffers are the columns' own memory; a
        requested schema other than the plot's is refused, as meeting it needs a copy."""
        return _native.arrow_stream(
            self._columns,
            self._names,
            self._units,
            self._header,
            self._n_timesteps,
            requested_schema,
        )

    def to_arrow(self) -> pyarrow.Table:  # pyright: ignore[reportUnknownParameterType, reportUnknownMemberType]
        """A pyarrow Table over the columns' memory (no copy), with the units and the header
        in its schema's metadata. Needs pyarrow."""
        import pyarrow as pa  # pyright: ignore[reportMissingTypeStubs]

        reader = pa.RecordBatchReader.from_stream(self)  # pyright: ignore[reportUnknownMemberType, reportUnknownVariableType]
        return reader.read_all()  # pyright: ignore[reportUnknownMemberType, reportUnknownVariableType]

    def to_polars(self) -> polars.DataFrame:
        """A polars DataFrame of the columns, taken through the Arrow stream. Needs polars."""
        import polars as pl

        return pl.DataFrame(_ArrowStream(self))

    def to_xarray(self, coord: Any = _xarray_default) -> xarray.Dataset:
        """An xarray Dataset over the columns (no copy) along the dimension "timestep": one
        variable per kept parameter with its unit in `attrs["units"]`, the header and the
        labels in the dataset's `attrs`. `coord`, a kept parameter's name, is made a
        coordinate instead; by default the file's parameter 0 when it is kept, and None for
        none. Needs xarray."""
        from ._xarray import FIRST_PARAMETER, plot_dataset

        return plot_dataset(self, FIRST_PARAMETER if coord is _xarray_default else coord)

    def __repr__(self) -> str:
        where = "a file object" if self._path is None else repr(self._path)
        kept = len(self._columns)
        return (
            f"<Plot of {where}: {kept} parameter{'' if kept == 1 else 's'}, "
            f"{self._n_timesteps} timestep{'' if self._n_timesteps == 1 else 's'}, "
            f"width {self._width}>"
        )

    def __reduce_ex__(self, protocol: Any) -> tuple[Any, ...]:
        # Protocol 5 hands the buffers to a pickler that takes them out of band, unchanged.
        if isinstance(protocol, int) and protocol >= 5:
            columns: tuple[Any, ...] = tuple(pickle.PickleBuffer(c) for c in self._columns)
        else:
            columns = tuple(c.tobytes() for c in self._columns)
        return _restore, (
            self._path,
            self._width,
            self._header,
            self._labels,
            self._names,
            self._units,
            self._indices,
            self._n_timesteps,
            sys.byteorder,
            columns,
            self._first_timestep,
            self._failure,
        )


def _read_only() -> TypeError:
    return TypeError("a Plot is read-only; dict(plot) is a dict of its columns")


class _ArrowStream:
    """Only the Arrow stream of a plot, for consumers that would take a dict as one."""

    __slots__ = ("_plot",)

    def __init__(self, plot: Plot) -> None:
        self._plot = plot

    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object:
        return self._plot.__arrow_c_stream__(requested_schema)


def column_matrix(columns: Sequence[Column], n_timesteps: int) -> NDArray[np.float32]:
    """The columns copied into one (timesteps, columns) array, each column contiguous."""
    out = np.empty((len(columns), n_timesteps), dtype=np.float32)
    for row, column in zip(out, columns):
        row[:] = column
    return out.T


def column_over(buffer: Any, byteorder: str = sys.byteorder) -> Column:
    """A read-only float32 array over a buffer's bytes, in this machine's byte order."""
    view = memoryview(buffer).cast("B")
    if byteorder != sys.byteorder:
        swapped = np.frombuffer(view, dtype=np.dtype(np.float32).newbyteorder())
        # Over bytes, so that no one can make it writable again.
        return np.frombuffer(swapped.astype(np.float32).tobytes(), dtype=np.float32)
    return np.frombuffer(view.toreadonly(), dtype=np.float32)


def _restore(
    path: object,
    width: object,
    header: object,
    labels: object,
    names: object,
    units: object,
    indices: object,
    n_timesteps: object,
    byteorder: object,
    columns: object,
    first_timestep: object = 0,
    failure: object = None,
) -> Plot:
    # A pickle may come from anywhere: what does not fit is refused here, never met later.
    _check_pickled(path, width, header, labels, names, units, indices, n_timesteps, byteorder)
    count = cast(int, n_timesteps)
    if not (_is_int(first_timestep) and cast(int, first_timestep) >= 0):
        raise _contradiction(f"first_timestep is {first_timestep!r}, not an index")
    if failure is not None and not isinstance(failure, PlotFileError):
        raise _contradiction(f"the failure is {type(failure).__name__}, not PlotFileError")
    if not isinstance(columns, (tuple, list)):
        raise _contradiction(f"the columns are {type(columns).__name__}, not a tuple")
    given = cast("Sequence[object]", columns)
    kept = len(cast("Sequence[str]", names))
    if len(given) != kept:
        raise _contradiction(f"{len(given)} columns for {kept} names")
    views: list[Column] = []
    for k, column in enumerate(given):
        try:
            size = memoryview(cast(Any, column)).cast("B").nbytes
        except (TypeError, ValueError):
            raise _contradiction(
                f"column {k} is {type(column).__name__}, not a contiguous buffer"
            ) from None
        if size != 4 * count:
            raise _contradiction(
                f"column {k} holds {size} bytes, not {4 * count} for {count} timesteps"
            )
        views.append(column_over(column, cast(str, byteorder)))
    return Plot(
        path=cast("str | None", path),
        width=cast("int | None", width),
        header=cast(str, header),
        labels=cast("Sequence[str]", labels),
        names=cast("Sequence[str]", names),
        units=cast("Sequence[str]", units),
        indices=cast("Sequence[int]", indices),
        n_timesteps=count,
        columns=views,
        first_timestep=cast(int, first_timestep),
        failure=failure,
    )


def _contradiction(what: str) -> ValueError:
    return ValueError(f"the pickled Plot does not fit together: {what}")


def _is_int(value: object) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def _check_pickled(
    path: object,
    width: object,
    header: object,
    labels: object,
    names: object,
    units: object,
    indices: object,
    n_timesteps: object,
    byteorder: object,
) -> None:
    if path is not None and not isinstance(path, str):
        raise _contradiction(f"the path is {type(path).__name__}, not str or None")
    if width is not None and not (_is_int(width) and 0 <= cast(int, width) <= 2**32 - 1):
        raise _contradiction(f"the width is {width!r}, not None or from 0 to {2**32 - 1}")
    if not isinstance(header, str):
        raise _contradiction(f"the header is {type(header).__name__}, not str")
    # The count of timesteps is a size.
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
