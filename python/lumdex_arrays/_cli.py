"""The `lumdex` command: plot files described, checked and converted from a shell.

Exit status: 0 when every file was handled, 1 when a file is damaged or cannot be opened (or a
library the output needs is missing), 2 on a usage error, 130 on Ctrl-C. The writers'
libraries are imported only by the conversion that needs them: info and check start as quickly
as a script that imports the package.
"""

from __future__ import annotations

import argparse
import csv
import importlib
import io
import json
import os
import re
import sys
import time
from collections.abc import Callable, Generator, Sequence
from contextlib import contextmanager
from pathlib import Path
from typing import IO, Any, cast

from ._errors import PlotFileError
from ._many import iter_many
from ._names import resolve
from ._plot import Plot
from ._read import info, read
from ._sources import expand_paths

_PROG = "lumdex"
_INTERRUPTED = 130
# Output suffixes and the format each names.
_SUFFIXES = {
    ".parquet": "parquet",
    ".pq": "parquet",
    ".arrow": "arrow",
    ".feather": "arrow",
    ".csv": "csv",
    ".nc": "netcdf",
}
_EXTENSION = {"parquet": ".parquet", "arrow": ".arrow", "csv": ".csv", "netcdf": ".nc"}
_TITLE = {"parquet": "Parquet", "arrow": "Arrow", "csv": "CSV", "netcdf": "NetCDF"}
# The libraries each format is written with, by import name.
_NEEDS = {
    "parquet": ("pyarrow", "pyarrow.parquet"),
    "arrow": ("pyarrow",),
    "csv": ("pyarrow", "pyarrow.compute"),
    "netcdf": ("xarray", "h5netcdf", "h5py"),
}
_RUN = "run"
_LARGEST_WIDTH = 2**32 - 1
# Values formatted a slice of rows at a time: the text of a slice stays a few MB (less memory,
# and faster than larger slices), far below Arrow's 2 GiB of string data an array.
_CSV_VALUES_PER_SLICE = 1 << 18


class UsageError(Exception):
    """Arguments that cannot be carried out: status 2."""


class Failed(Exception):
    """A failure already explained on standard error: status 1."""


def _module(name: str) -> Any:
    # The writers' libraries have no type information: they are used untyped, on purpose.
    return importlib.import_module(name)


# ---------------------------------------------------------------------- paths


def _expand_all(sources: Sequence[str]) -> list[str]:
    paths: list[str] = []
    for source in sources:
        try:
            paths += expand_paths(source)
        except FileNotFoundError as error:
            raise UsageError(f"{error.strerror} {error.filename!r}") from None
    return paths


# ---------------------------------------------------------------------- shared argument types


def _width(text: str) -> int:
    if re.fullmatch(r"[0-9]+", text) is None or int(text) > _LARGEST_WIDTH:
        raise argparse.ArgumentTypeError(f"not a field width (0 to {_LARGEST_WIDTH}): {text!r}")
    return int(text)


def _workers(text: str) -> int:
    if re.fullmatch(r"[0-9]+", text) is None or int(text) < 1:
        raise argparse.ArgumentTypeError(f"not a count of at least 1: {text!r}")
    return int(text)


def _parameters(text: str) -> list[int | str]:
    items = text.split(",")
    if any(not item for item in items):
        raise argparse.ArgumentTypeError(f"an empty name in {text!r}")
    return [int(item) if re.fullmatch(r"-?[0-9]+", item) else item for item in items]


def _timesteps(text: str) -> slice:
    match = re.fullmatch(r"(-?[0-9]+)?:(-?[0-9]+)?", text)
    if match is None:
        raise argparse.ArgumentTypeError(f"not START:STOP: {text!r}")
    start, stop = (None if part is None else int(part) for part in match.groups())
    return slice(start, stop)


# ---------------------------------------------------------------------- failures as records


def _failure_record(path: str, error: BaseException) -> dict[str, Any]:
    if isinstance(error, PlotFileError):
        return {
            "path": path,
            "ok": False,
            "message": error.message,
            "line": error.line,
            "timestep": error.timestep,
            "parameter": error.parameter,
            "kind": None if error.kind is None else str(error.kind),
        }
    return {
        "path": path,
        "ok": False,
        "message": _text_of(error),
        "line": None,
        "timestep": None,
        "parameter": None,
        "kind": None,
    }


def _text_of(error: BaseException) -> str:
    # A KeyError's str() is its message in quotes.
    if isinstance(error, KeyError) and len(error.args) == 1 and isinstance(error.args[0], str):
        return error.args[0]
    return str(error)


# What stands for a byte of a name that is not UTF-8 (the file system's surrogateescape).
_LONE_SURROGATE = re.compile("[\ud800-\udfff]")


def _json_record(record: dict[str, Any]) -> str:
    # A name's undecodable bytes stay escapes, so the line is UTF-8 and json.loads gives back
    # the str that os.fsencode turns into the name.
    text = json.dumps(record, ensure_ascii=False)
    return _LONE_SURROGATE.sub(lambda m: f"\\u{ord(m.group()):04x}", text) + "\n"


def _say(command: str, text: str) -> None:
    sys.stderr.write(f"{_PROG} {command}: {text}\n")


# ---------------------------------------------------------------------- info


def _run_info(args: argparse.Namespace) -> int:
    paths = _expand_all(args.paths)
    status = 0
    shown = 0
    for path in paths:
        try:
            got = info(path, args.width)
        except PlotFileError as error:
            status = 1
            if args.json:
                sys.stdout.write(_json_record(_failure_record(path, error)))
            else:
                sys.stdout.flush()
                _say("info", str(error))
            continue
        if args.json:
            sys.stdout.write(
                _json_record(
                    {
                        "path": path,
                        "ok": True,
                        "header": got.header,
                        "width": got.width,
                        "n_parameters": got.n_parameters,
                        "n_timesteps": got.n_timesteps,
                        "names": list(got.names),
                        "units": list(got.units),
                        "labels": list(got.labels),
                    }
                )
            )
            continue
        if shown:
            sys.stdout.write("\n")
        shown += 1
        width = "not told" if got.width is None else str(got.width)
        lines = [
            path,
            f"  header      {got.header}",
            f"  width       {width}",
            f"  parameters  {got.n_parameters}",
            f"  timesteps   {got.n_timesteps}",
        ]
        rows = [("#", "name", "unit")] + [
            (str(i), name, unit) for i, (name, unit) in enumerate(zip(got.names, got.units))
        ]
        sizes = [max(len(row[c]) for row in rows) for c in range(3)]
        for index, name, unit in rows:
            lines.append(f"  {index:>{sizes[0]}}  {name:<{sizes[1]}}  {unit}".rstrip())
        sys.stdout.write("\n".join(lines) + "\n")
    return status


# ---------------------------------------------------------------------- check


class _Progress:
    """Files done, on standard error when it is a terminal: tqdm's bar when it is installed, a
    line of its own otherwise. Lines for standard output pass through it, so that a bar on the
    same terminal is not torn."""

    _EVERY = 0.1  # seconds between redraws of the plain line

    def __init__(self, total: int) -> None:
        self._total = total
        self._done = 0
        self._shown = 0.0
        self._bar: Any = None
        self._on = total > 0 and sys.stderr.isatty()
        if self._on:
            try:
                tqdm = _module("tqdm").tqdm
            except ImportError:
                pass
            else:
                self._bar = tqdm(
                    total=total, unit="file", file=sys.stderr, leave=False, disable=False
                )

    def update(self, done: int, total: int) -> None:
        self._done = done
        if not self._on:
            return
        if self._bar is not None:
            self._bar.update(done - self._bar.n)
        elif done == total or time.monotonic() - self._shown >= self._EVERY:
            self._draw()

    def _draw(self) -> None:
        self._shown = time.monotonic()
        sys.stderr.write(f"\rchecked {self._done}/{self._total} files")
        sys.stderr.flush()

    def _clear(self) -> None:
        if self._bar is not None:
            self._bar.clear()
        else:
            sys.stderr.write("\r\x1b[K")
            sys.stderr.flush()

    def write(self, text: str) -> None:
        if not self._on:
            sys.stdout.write(text)
            return
        self._clear()
        sys.stdout.write(text)
        sys.stdout.flush()
        if self._bar is not None:
            self._bar.refresh()
        else:
            self._draw()

    def close(self) -> None:
        if not self._on:
            return
        if self._bar is not None:
            self._bar.close()
        else:
            self._clear()


def _run_check(args: argparse.Namespace) -> int:
    paths = _expand_all(args.paths)
    progress = _Progress(len(paths))
    waiting: dict[int, str] = {}  # what each finished file prints, until those before it have
    printed = 0
    damaged = unopened = 0
    try:
        results = iter_many(
            paths, args.width, workers=args.workers, errors="return", progress=progress.update
        )
        for index, result in results:
            # Only the outcome is kept: the values are dropped as soon as they are read.
            if isinstance(result, Plot):
                text = _json_record({"path": paths[index], "ok": True}) if args.json else ""
            else:
                if isinstance(result, OSError):
                    unopened += 1
                else:
                    damaged += 1
                if args.json:
                    text = _json_record(_failure_record(paths[index], result))
                else:
                    text = str(result) + "\n"
            del result
            waiting[index] = text
            while printed in waiting:
                if text := waiting.pop(printed):
                    progress.write(text)
                printed += 1
    finally:
        progress.close()
    sys.stdout.flush()
    sound = len(paths) - damaged - unopened
    summary = f"{len(paths)} file{'' if len(paths) == 1 else 's'} checked: {sound} read"
    if damaged:
        summary += f", {damaged} damaged"
    if unopened:
        summary += f", {unopened} could not be opened"
    sys.stderr.write(summary + "\n")
    return 1 if damaged or unopened else 0


# ---------------------------------------------------------------------- convert


def _format_of(args: argparse.Namespace, to_folder: bool) -> str:
    if args.format is not None:
        return str(args.format)
    if to_folder:
        return "parquet"
    suffix = Path(args.output).suffix.lower()
    if suffix not in _SUFFIXES:
        known = ", ".join(_SUFFIXES)
        raise UsageError(
            f"cannot tell the format of {args.output!r} by its suffix: give --format, or an "
            f"output ending in one of {known}"
        )
    return _SUFFIXES[suffix]


def _import_writers(format: str) -> None:
    for name in _NEEDS[format]:
        try:
            _module(name)
        except ImportError as error:
            library = name.split(".")[0]
            _say(
                "convert",
                f"writing {_TITLE[format]} needs {library}, which cannot be imported "
                f"({error}); install it, or the extra: pip install 'lumdex[convert]'",
            )
            raise Failed from None


@contextmanager
def _replacing(final: Path) -> Generator[Path]:
    """A temporary name beside `final`, renamed to it once written; removed if anything, Ctrl-C
    included, ends the writing first, so no partial output is ever left under either name."""
    temporary = final.with_name(f".{final.name}.{os.getpid()}.part")
    try:
        yield temporary
        os.replace(temporary, final)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


class _Request:
    """What every file of a conversion is read with."""

    def __init__(self, args: argparse.Namespace) -> None:
        self.width: int | None = args.width
        self.parameters: list[int | str] | None = (
            None if args.parameters is None else [p for items in args.parameters for p in items]
        )
        self.timesteps: slice | None = args.timesteps

    def read(self, path: str) -> Plot:
        return read(path, self.width, parameters=self.parameters, timesteps=self.timesteps)


def _run_convert(args: argparse.Namespace) -> int:
    output: str = args.output
    to_folder = output.endswith(("/", os.sep)) or os.path.isdir(output)
    format = _format_of(args, to_folder)
    if args.format is not None and not to_folder:
        suffix = Path(output).suffix.lower()
        if suffix in _SUFFIXES and _SUFFIXES[suffix] != format:
            raise UsageError(f"--format {format} but {output!r} names {_SUFFIXES[suffix]}")
    paths = _expand_all(args.paths)
    request = _Request(args)
    if to_folder:
        return _convert_each(paths, Path(output), format, request)
    if format == "netcdf" and len(paths) > 1:
        raise UsageError(
            f"NetCDF holds one file an output: give a folder (-o DIR/) for {len(paths)} files"
        )
    _import_writers(format)
    if len(paths) == 1:
        _convert_one(paths[0], Path(output), format, request)
    else:
        _convert_many(paths, Path(output), format, request)
    return 0


def _convert_each(paths: list[str], folder: Path, format: str, request: _Request) -> int:
    targets = [folder / (Path(path).stem + _EXTENSION[format]) for path in paths]
    seen: dict[Path, str] = {}
    for path, target in zip(paths, targets):
        if target in seen:
            raise UsageError(f"{seen[target]!r} and {path!r} would both be written to {target}")
        seen[target] = path
    _import_writers(format)
    folder.mkdir(parents=True, exist_ok=True)
    status = 0
    for path, target in zip(paths, targets):
        try:
            _convert_one(path, target, format, request, alone=False)
        except Failed:
            status = 1
    return status


def _convert_one(
    path: str, target: Path, format: str, request: _Request, alone: bool = True
) -> None:
    """One file to one output; `alone` when it is the command's only one, a selection that
    does not fit it then a usage error."""
    try:
        plot = request.read(path)
    except PlotFileError as error:
        _say("convert", str(error))
        raise Failed from None
    except (LookupError, ValueError) as error:
        if not alone:
            _say("convert", f"{path}: {_text_of(error)}")
            raise Failed from None
        raise UsageError(f"{path}: {_text_of(error)}") from None
    with _replacing(target) as temporary:
        _write(plot, temporary, format, target)


def _write(plot: Plot, temporary: Path, format: str, target: Path) -> None:
    try:
        if format == "netcdf":
            dataset: Any = cast(Any, plot).to_xarray()
            # No fill value: every value is a reading, a NaN too, never a missing one.
            encoding = {name: {"_FillValue": None} for name in dataset.variables}
            dataset.to_netcdf(temporary, engine="h5netcdf", encoding=encoding)
            return
        table: Any = cast(Any, plot).to_arrow()
        if format == "parquet":
            pq = _module("pyarrow.parquet")
            # One row group a file.
            pq.write_table(table, temporary, row_group_size=max(1, table.num_rows))
        elif format == "arrow":
            pa = _module("pyarrow")
            with pa.ipc.new_file(str(temporary), table.schema) as writer:
                writer.write_table(table, max_chunksize=max(1, table.num_rows))
        else:
            with open(temporary, "wb") as out:
                out.write(_csv_row(plot.names))
                _write_csv_values(out, plot, None)
    except Exception as error:
        # What the writers refuse (a name NetCDF cannot hold, a full disk) ends this output.
        _say("convert", f"{target}: {type(error).__name__}: {error}")
        raise Failed from None


def _convert_many(paths: list[str], target: Path, format: str, request: _Request) -> None:
    """Many files into one output with a `run` column (each file's path), one file read at a
    time: a row group (or record batch) each. The files' heads are read first, so that files
    whose parameters differ are refused before anything is written."""
    heads: list[Any] = []
    for path in paths:
        try:
            got = info(path, request.width)
        except PlotFileError as error:
            _say("convert", str(error))
            raise Failed from None
        try:
            kept = (
                range(len(got.names))
                if request.parameters is None
                else resolve(request.parameters, got.names)
            )
        except (LookupError, ValueError) as error:
            raise UsageError(f"{path}: {_text_of(error)}") from None
        names = tuple(got.names[k] for k in kept)
        units = tuple(got.units[k] for k in kept)
        heads.append((names, units, got.header))
        first_names, first_units, _ = heads[0]
        if names != first_names or units != first_units:
            what = "parameters" if names != first_names else "units"
            raise UsageError(
                f"{path} has other {what} than {paths[0]}: one output takes files of the same "
                "parameters; give a folder (-o DIR/) for an output a file"
            )
    names, units, _ = heads[0]
    if _RUN in names:
        raise UsageError(
            f"a parameter is named {_RUN!r}, the column that tells the files apart: give a "
            "folder (-o DIR/) for an output a file"
        )
    headers = {path: header for path, (_, _, header) in zip(paths, heads)}
    with _replacing(target) as temporary:
        try:
            if format == "csv":
                _csv_many(paths, temporary, request, names)
            else:
                _arrow_many(paths, temporary, format, request, names, units, headers)
        except Failed:
            raise
        except Exception as error:
            _say("convert", f"{target}: {type(error).__name__}: {error}")
            raise Failed from None


def _read_for_many(path: str, request: _Request) -> Plot:
    try:
        return request.read(path)
    except PlotFileError as error:
        _say("convert", str(error))
        raise Failed from None


def _arrow_many(
    paths: list[str],
    temporary: Path,
    format: str,
    request: _Request,
    names: tuple[str, ...],
    units: tuple[str, ...],
    headers: dict[str, str],
) -> None:
    pa = _module("pyarrow")
    pq = _module("pyarrow.parquet")
    # Every batch shares one dictionary of all runs, so the Arrow file needs no replacement.
    runs = _arrow_strings(paths)
    fields = [pa.field(_RUN, pa.dictionary(pa.int32(), pa.string()), nullable=False)] + [
        pa.field(name, pa.float32(), nullable=False, metadata={"lumdex.unit": unit})
        for name, unit in zip(names, units)
    ]
    schema = pa.schema(fields, metadata={"lumdex.headers": json.dumps(headers)})
    writer: Any = (
        pq.ParquetWriter(temporary, schema)
        if format == "parquet"
        else pa.ipc.new_file(str(temporary), schema)
    )
    with writer:
        for k, path in enumerate(paths):
            plot = _read_for_many(path, request)
            table = _with_run(cast(Any, plot).to_arrow(), runs, k, schema)
            del plot
            if format == "parquet":
                writer.write_table(table, row_group_size=max(1, table.num_rows))
            else:
                writer.write_table(table, max_chunksize=max(1, table.num_rows))
            del table


def _with_run(table: Any, runs: Any, k: int, schema: Any) -> Any:
    import numpy as np

    pa = _module("pyarrow")
    indices = _arrow_array(np.full(table.num_rows, k, dtype=np.int32))
    run = pa.DictionaryArray.from_arrays(indices, runs)
    return pa.Table.from_arrays([run, *table.columns], schema=schema)


def _arrow_array(values: Any) -> Any:
    """An Arrow array over a contiguous 1-D NumPy array of int32, float32 or bool, made from
    its buffer: `pyarrow.array` would import pandas (some 40 MB) to look for its types."""
    import numpy as np

    pa = _module("pyarrow")
    if values.dtype == np.bool_:
        bits = np.packbits(values, bitorder="little")
        return pa.Array.from_buffers(pa.bool_(), len(values), [None, pa.py_buffer(bits)])
    kind = pa.int32() if values.dtype == np.int32 else pa.float32()
    return pa.Array.from_buffers(kind, len(values), [None, pa.py_buffer(values)])


def _arrow_strings(texts: Sequence[str]) -> Any:
    """An Arrow string array of `texts` made from its buffers, as `_arrow_array`; a name's bytes
    that are not UTF-8 are written as escapes."""
    import numpy as np

    pa = _module("pyarrow")
    data = [text.encode("utf-8", "backslashreplace") for text in texts]
    offsets = np.zeros(len(data) + 1, dtype=np.int32)
    np.cumsum([len(d) for d in data], out=offsets[1:])
    buffers = [None, pa.py_buffer(offsets), pa.py_buffer(b"".join(data))]
    return pa.Array.from_buffers(pa.string(), len(data), buffers)


# ---------------------------------------------------------------------- CSV


def _csv_row(cells: Sequence[str]) -> bytes:
    text = io.StringIO()
    csv.writer(text, lineterminator="\n").writerow(cells)
    return text.getvalue().encode("utf-8", "backslashreplace")


def _csv_many(paths: list[str], temporary: Path, request: _Request, names: Sequence[str]) -> None:
    with open(temporary, "wb") as out:
        out.write(_csv_row([_RUN, *names]))
        for path in paths:
            plot = _read_for_many(path, request)
            # The run's cell, quoted as CSV wants it, then its comma.
            _write_csv_values(out, plot, _csv_row([path]).rstrip(b"\n").decode("utf-8"))
            del plot


def _write_csv_values(out: IO[bytes], plot: Plot, run: str | None) -> None:
    """The plot's rows, each value the shortest text that reads back to its binary32 (Arrow's
    float32-to-string cast: shortest digits, plain or with an exponent by its size), "-nan"
    for a NaN with its sign set, which the cast would write as "nan"."""
    import numpy as np

    pa = _module("pyarrow")
    pc = _module("pyarrow.compute")
    columns = [plot.column(k) for k in range(plot.n_parameters)]
    if not columns:
        return
    rows = max(1, _CSV_VALUES_PER_SLICE // len(columns))
    for start in range(0, plot.n_timesteps, rows):
        texts: list[Any] = [] if run is None else [run]
        for column in columns:
            part = column[start : start + rows]
            text = pc.cast(_arrow_array(part), pa.string())
            negative_nan = np.isnan(part) & np.signbit(part)
            if negative_nan.any():
                text = pc.if_else(_arrow_array(negative_nan), "-nan", text)
            texts.append(text)
        texts[-1] = pc.binary_join_element_wise(texts[-1], "\n", "")
        lines = pc.binary_join_element_wise(*texts, ",")
        _write_string_data(out, lines)


def _write_string_data(out: IO[bytes], lines: Any) -> None:
    # The lines are contiguous in the array's data buffer: written as they lie there.
    import numpy as np

    offsets = np.frombuffer(lines.buffers()[1], dtype=np.int32)[
        lines.offset : lines.offset + len(lines) + 1
    ]
    out.write(memoryview(lines.buffers()[2])[int(offsets[0]) : int(offsets[-1])])


# ---------------------------------------------------------------------- the parser


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=_PROG,
        description="Describe, check and convert ZANDRO plot files.",
        epilog=(
            "Exit status: 0 all went well, 1 a file is damaged or cannot be opened (or a "
            "library an output needs is missing), 2 a usage error, 130 interrupted. "
            "'lumdex COMMAND --help' describes each command."
        ),
    )
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    paths_help = (
        "plot files, folders (their *.plt files) and globs ('**' goes into subfolders); a "
        "folder or glob that gives no file is a usage error"
    )
    width_help = "the field width, when the first value line cannot tell it"

    info = commands.add_parser(
        "info",
        help="the header, width, parameters and timesteps of plot files",
        description=(
            "Shows what each file's header and parameter lines say: the header, the field "
            "width, the parameter count, the complete timesteps (told by counting lines, no "
            "value read), and each parameter's name and unit. Status 1 when a file cannot be "
            "read so far."
        ),
    )
    info.add_argument("paths", nargs="+", metavar="PATH", help=paths_help)
    info.add_argument(
        "--json",
        action="store_true",
        help="one JSON object a line for each file: path, ok, header, width, n_parameters, "
        "n_timesteps, names, units, labels (for a file that fails, those of check --json)",
    )
    info.add_argument("--width", type=_width, help=width_help)
    info.set_defaults(run=_run_info)

    check = commands.add_parser(
        "check",
        help="read plot files and list the damaged ones",
        description=(
            "Reads every file in full and prints, on standard output and in the order of the "
            "paths, each failure as 'path:line: message (timestep t, parameter p)'; a summary "
            "goes to standard error, and a progress bar too when it is a terminal (tqdm's when "
            "it is installed). Status 0 when every file reads, 1 when any is damaged or cannot "
            "be opened, 2 on a usage error."
        ),
    )
    check.add_argument("paths", nargs="+", metavar="PATH", help=paths_help)
    check.add_argument(
        "--json",
        action="store_true",
        help="one JSON object a line for each file: path and ok, and for a damaged one "
        "message, line, timestep, parameter (0-based) and kind",
    )
    check.add_argument(
        "--workers",
        type=_workers,
        metavar="N",
        help="files read at once (default: the cores this process may use, up to 8)",
    )
    check.add_argument("--width", type=_width, help=width_help)
    check.set_defaults(run=_run_check)

    convert = commands.add_parser(
        "convert",
        help="write plot files as Parquet, Arrow, CSV or NetCDF",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description=(
            "Writes the files' values, the output's format told by its suffix:\n"
            "  .parquet .pq      Parquet, one row group a file\n"
            "  .arrow .feather   the Arrow IPC file format, one record batch a file\n"
            "  .csv              CSV: a header row of names, each value the shortest text that\n"
            "                    reads back to the same binary32; no units, no plot header\n"
            "  .nc               NetCDF 4, written by xarray with the h5netcdf engine\n"
            "Parquet and Arrow keep each unit in its field's metadata ('lumdex.unit') and the\n"
            "header in the schema's ('lumdex.header'); NetCDF keeps each unit in its variable's\n"
            "'units' attribute and the header and parameter lines in the dataset's attributes,\n"
            "the file's parameter 0, when kept, as the coordinate along 'timestep'.\n\n"
            "Several files into one Parquet, Arrow or CSV output need the same parameter names\n"
            "and units (else status 2); a first column 'run' holds each row's file path, and\n"
            "the schema's 'lumdex.headers' a JSON object from each path to its header. One file\n"
            "is read at a time. With -o DIR/ (or an existing folder) each file gets an output\n"
            "of its own, named by its stem; those written stay when a later file fails.\n\n"
            "An output is written under a temporary name and renamed when complete: a failure\n"
            "or Ctrl-C leaves no partial file. Needs pyarrow (xarray and h5netcdf for NetCDF):\n"
            "pip install 'lumdex[convert]'."
        ),
    )
    convert.add_argument("paths", nargs="+", metavar="PATH", help=paths_help)
    convert.add_argument(
        "-o",
        "--output",
        required=True,
        metavar="OUT",
        help="the output file, or a folder (ending in '/') for an output a file",
    )
    convert.add_argument(
        "--format",
        choices=sorted(_EXTENSION),
        help="the output's format, when its suffix does not tell it (default for a folder: "
        "parquet)",
    )
    convert.add_argument(
        "--parameters",
        type=_parameters,
        action="append",
        metavar="LIST",
        help="the parameters kept, in this order: names and 0-based indices (negative ones "
        "from the end), comma-separated; may be given again",
    )
    convert.add_argument(
        "--timesteps",
        type=_timesteps,
        metavar="START:STOP",
        help="the timesteps kept, as a Python slice (0-based, STOP excluded, negative from the "
        "end: --timesteps=-100: for the last 100)",
    )
    convert.add_argument("--width", type=_width, help=width_help)
    convert.set_defaults(run=_run_convert)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command line `argv` (default: the process's arguments); returns the exit
    status."""
    # Paths are printed as the file system gave them, bytes that are not UTF-8 included.
    reconfigure = getattr(sys.stdout, "reconfigure", None)
    if reconfigure is not None:
        reconfigure(errors="surrogateescape")
    try:
        parser = _parser()
        try:
            args = parser.parse_args(argv)
        except SystemExit as stop:  # --help, or a usage error argparse has explained
            return stop.code if isinstance(stop.code, int) else 2
        run: Callable[[argparse.Namespace], int] = args.run
        try:
            return run(args)
        except UsageError as error:
            sys.stdout.flush()
            parser.exit(2, f"{_PROG} {args.command}: {error}\n")
        except Failed:
            return 1
        except OSError as error:  # a folder that cannot be made, a rename refused
            sys.stdout.flush()
            _say(args.command, str(error))
            return 1
        finally:
            sys.stdout.flush()
    except KeyboardInterrupt:
        return _INTERRUPTED
    except SystemExit as stop:
        return stop.code if isinstance(stop.code, int) else 2
    except BrokenPipeError:
        return _standard_output_closed()


def _standard_output_closed() -> int:
    # The reader went away (`lumdex check ... | head`): nothing more can be said to it, and the
    # interpreter's own flush at exit must not complain either.
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.stdout.fileno())
    os.close(devnull)
    return 1
