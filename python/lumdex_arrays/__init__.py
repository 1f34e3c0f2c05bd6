"""lumdex_arrays: ZANDRO plot files read into compact binary32 columns, with names, units,
selections of parameters, progress, and ordinary exceptions; the same reader as
`lumdex.native_read_zandro`, the same values bit for bit and the same failure messages.

    import lumdex_arrays
    plot = lumdex_arrays.read("run42.plt")          # the width is told from the file
    time, pressure = plot["TIME"], plot.column(1)   # read-only NumPy float32, no copy
    frame = plot.to_pandas()                        # needs pandas; pd.DataFrame(plot) works too
    plots = lumdex_arrays.read_many(paths)          # many files at once, on threads
    lumdex_arrays.samples()                         # the sample files installed with it

Functions: read, info, iter_chunks (a file in windows of timesteps), follow (a file still
being written), read_many and iter_many (many files on threads), samples. Results: Plot,
PlotInfo. Failures: PlotFileError and its OSError subclasses, with a FailureKind.
help() of each says its arguments, results and exceptions. The references are installed
beside this package, in its docs/ folder: arrays.md (this package), lumdex.md (the fixed
contract of lumdex.native_read_zandro), recipes.md (pandas, Parquet, xarray, Dask, DuckDB).
"""

from importlib.metadata import version as _version

from ._chunks import iter_chunks
from ._errors import (
    FailureKind,
    PlotFileBlockingIOError,
    PlotFileBrokenPipeError,
    PlotFileConnectionAbortedError,
    PlotFileConnectionRefusedError,
    PlotFileConnectionResetError,
    PlotFileError,
    PlotFileExistsError,
    PlotFileInterruptedError,
    PlotFileIsADirectoryError,
    PlotFileNotADirectoryError,
    PlotFileNotFoundError,
    PlotFileOSError,
    PlotFilePermissionError,
    PlotFileTimeoutError,
)
from ._follow import follow
from ._many import iter_many, read_many
from ._plot import Plot, PlotInfo
from ._read import info, read
from ._samples import samples

__all__ = [
    "FailureKind",
    "Plot",
    "PlotFileBlockingIOError",
    "PlotFileBrokenPipeError",
    "PlotFileConnectionAbortedError",
    "PlotFileConnectionRefusedError",
    "PlotFileConnectionResetError",
    "PlotFileError",
    "PlotFileExistsError",
    "PlotFileInterruptedError",
    "PlotFileIsADirectoryError",
    "PlotFileNotADirectoryError",
    "PlotFileNotFoundError",
    "PlotFileOSError",
    "PlotFilePermissionError",
    "PlotFileTimeoutError",
    "PlotInfo",
    "follow",
    "info",
    "iter_chunks",
    "iter_many",
    "read",
    "read_many",
    "samples",
]


def _name_publicly() -> None:
    # Exceptions and results show, and pickle, under their public names.
    for name in __all__:
        value = globals()[name]
        if isinstance(value, type):
            value.__module__ = __name__


_name_publicly()
del _name_publicly

# The distribution's version, set once in pyproject.toml.
__version__: str = _version("lumdex")
del _version
