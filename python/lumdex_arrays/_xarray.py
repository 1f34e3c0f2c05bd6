"""Plots as xarray Datasets: `Plot.to_xarray` and the backend behind
`xarray.open_dataset(path, engine="lumdex")`."""

from __future__ import annotations

import io
import os
import re
from collections.abc import Iterable
from typing import TYPE_CHECKING, Any, Final, cast

from ._names import unknown_name
from ._plot import Plot

if TYPE_CHECKING:
    import xarray

try:
    from xarray.backends import BackendEntrypoint
except ImportError:  # the entry point is only loaded by xarray itself
    BackendEntrypoint = object  # type: ignore[assignment, misc, unused-ignore]

DIMENSION: Final = "timestep"


class _FirstParameter:
    def __repr__(self) -> str:
        return "FIRST_PARAMETER"


FIRST_PARAMETER: Final = _FirstParameter()
"""The default of `coord`: the file's parameter 0, when it is kept."""


def plot_dataset(plot: Plot, coord: object = FIRST_PARAMETER) -> xarray.Dataset:
    import xarray as xr

    names, units = plot.names, plot.units
    if isinstance(coord, _FirstParameter):
        chosen = names[plot.indices.index(0)] if 0 in plot.indices else None
    elif coord is None or isinstance(coord, str):
        if coord is not None and coord not in names:
            raise KeyError(unknown_name(coord, names))
        chosen = coord
    else:
        raise TypeError(f"coord must be a parameter's name or None, not {type(coord).__name__}")
    variables: dict[str, Any] = {}
    coordinates: dict[str, Any] = {}
    for k, (name, unit) in enumerate(zip(names, units)):
        # xarray keeps the array it is given: the reader's storage, read-only, not copied.
        variable = xr.Variable((DIMENSION,), plot.column(k), attrs={"units": unit}, fastpath=True)
        (coordinates if name == chosen else variables)[name] = variable
    return xr.Dataset(
        variables, coords=coordinates, attrs={"header": plot.header, "labels": list(plot.labels)}
    )


# A header line ends with the parameter count: digits, perhaps after a plus sign.
_HEADER: Final = re.compile(rb"[^\r\n]*?(?:^|[ \t\f\v])\+?[0-9]+[ \t\f\v]*(?:\r?\n|\r|$)")
_LARGEST_COUNT: Final = 2**32 - 1
_PEEK: Final = 4096


def looks_like_plot(start: bytes) -> bool:
    """Whether a file's first bytes begin with a plot file's header line."""
    line = start.split(b"\n", 1)[0].split(b"\r", 1)[0]
    if b"\0" in line or not _HEADER.fullmatch(line):
        return False
    try:
        line.decode("utf-8")
    except UnicodeDecodeError:
        return False
    return int(line.split()[-1].lstrip(b"+")) <= _LARGEST_COUNT


class LumdexBackendEntrypoint(BackendEntrypoint):  # type: ignore[misc, valid-type, unused-ignore]
    """Plot files for xarray: `xarray.open_dataset(path, engine="lumdex")` gives what
    `lumdex_arrays.read(path).to_xarray()` does; `drop_variables` leaves those parameters
    unread, and `width`, `parameters` and `coord` are `read`'s and `to_xarray`'s."""

    description = "ZANDRO plot files through lumdex_arrays"
    open_dataset_parameters = ("filename_or_obj", "drop_variables", "width", "parameters", "coord")

    def open_dataset(  # type: ignore[override, unused-ignore]
        self,
        filename_or_obj: Any,
        *,
        drop_variables: str | Iterable[str] | None = None,
        width: int | None = None,
        parameters: Any = None,
        coord: object = FIRST_PARAMETER,
    ) -> xarray.Dataset:
        from ._read import info, read

        source = filename_or_obj
        if isinstance(source, os.PathLike):
            source = os.fspath(cast("os.PathLike[str]", source))
        dropped = {drop_variables} if isinstance(drop_variables, str) else set(drop_variables or ())
        if dropped and parameters is None and isinstance(source, (str, bytes)):
            # Only the kept parameters are read; names not in the file are passed over, as
            # xarray's other engines do.
            names = info(source).names
            plot = read(source, width, parameters=[n for n in names if n not in dropped])
        else:
            plot = read(source, width, parameters=parameters)
            if dropped:
                plot = read_kept(plot, [n for n in plot.names if n not in dropped])
        if isinstance(coord, str) and coord in dropped:
            coord = None
        dataset = plot_dataset(plot, coord)
        # The file is closed once read; open_mfdataset still calls each dataset's closer.
        dataset.set_close(_nothing_to_close)
        return dataset

    def guess_can_open(self, filename_or_obj: Any) -> bool:
        start: object
        try:
            if isinstance(filename_or_obj, (str, bytes, os.PathLike)):
                with open(cast("str", filename_or_obj), "rb") as file:
                    start = file.read(_PEEK)
            elif isinstance(filename_or_obj, io.IOBase) and filename_or_obj.seekable():
                where = filename_or_obj.tell()
                start = filename_or_obj.read(_PEEK)
                filename_or_obj.seek(where)
            else:
                return False
        except (OSError, TypeError, ValueError):
            return False
        return isinstance(start, bytes) and looks_like_plot(start)


def _nothing_to_close() -> None:
    pass


def read_kept(plot: Plot, names: list[str]) -> Plot:
    """The plot with only the named parameters, over the same columns."""
    positions = [plot.names.index(name) for name in names]
    return Plot(
        path=plot.path,
        width=plot.width,
        header=plot.header,
        labels=[plot.labels[k] for k in positions],
        names=names,
        units=[plot.units[k] for k in positions],
        indices=[plot.indices[k] for k in positions],
        n_timesteps=plot.n_timesteps,
        columns=[plot.column(k) for k in positions],
    )
