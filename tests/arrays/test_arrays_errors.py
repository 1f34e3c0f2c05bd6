"""lumdex_arrays' exceptions: where a failure lies (line, timestep, parameter) on planted faults,
the str() form, the OSError subclasses of a failed open, argument errors, and the selection's
IndexError and KeyError before any value is read."""

from __future__ import annotations

import errno
import io
import os
import pickle

import lumdex_arrays
import pytest
from lumdex_calls import read_panic
from plot_files import plot_text
from system_errors import FILE_NOT_FOUND, PATH_NOT_FOUND, WINDOWS, os_error, system_text

HEAD = "  ZANDRO PLOT FILE   3\n    1  TIME  S\n    2  PRESSURE  PA\n    3  REACTIVITY  -\n"
BLOCK = " STEP 0\n 1.00000E+00 2.00000E+00 3.00000E+00\n"
# 11 parameters: two value lines a block, the second with one field.
WIDE = plot_text([[f"{b}.{p}" for p in range(11)] for b in range(3)], 12)
WIDE_LINES = WIDE.splitlines(keepends=True)
BAD_UTF8 = (
    "Failed to read line!: Error { kind: InvalidData, "
    'message: "stream did not contain valid UTF-8" }'
)
INVALID = "Could not parse line: ParseFloatError { kind: Invalid }"


def replace_line(text: str, number: int, new: str) -> str:
    lines = text.splitlines(keepends=True)
    lines[number - 1] = new
    return "".join(lines)


# (content, width, message, line, timestep, parameter); the line numbers are 1-based and
# counted here by hand from the content.
FAULTS = {
    "empty file": (b"", 12, "Failed ot read line!", 1, None, None),
    "count not a number": (
        b"  ZANDRO PLOT FILE x\n",
        12,
        "The first line should end with the number of parameters:\n'  ZANDRO PLOT FILE x'",
        1,
        None,
        None,
    ),
    "no parameters": (
        b"  ZANDRO 0\n",
        12,
        "The plot file declares no parameters:\n'  ZANDRO 0'",
        1,
        None,
        None,
    ),
    "header not UTF-8": (b"  ZANDRO \xff 3\n", 12, BAD_UTF8, 1, None, None),
    "parameter line missing": (
        HEAD[: HEAD.index("    3")].encode(),
        12,
        "Failed to read line!",
        4,
        None,
        2,
    ),
    "parameter line not UTF-8": (
        HEAD.replace("PRESSURE", "PRESS\udcffURE").encode("utf-8", "surrogateescape"),
        12,
        BAD_UTF8,
        3,
        None,
        1,
    ),
    "head line not UTF-8": (
        (HEAD + BLOCK).encode() + b" STEP \xc0\xaf\n",
        12,
        BAD_UTF8,
        7,
        1,
        None,
    ),
    "value line missing after a head line": (
        (HEAD + BLOCK + " STEP 1\n").encode(),
        12,
        "Error reading line",
        8,
        1,
        0,
    ),
    "second value line missing": (
        "".join(WIDE_LINES[:-1]).encode(),
        12,
        "Error reading line",
        21,
        2,
        10,
    ),
    "value line not UTF-8": (
        replace_line(WIDE, 17, " 1.0\udc80\n").encode("utf-8", "surrogateescape"),
        12,
        BAD_UTF8,
        17,
        1,
        0,
    ),
    "empty line after the last block": (
        (HEAD + BLOCK + "\n").encode(),
        12,
        "Error reading line",
        8,
        1,
        0,
    ),
    "field past the line's end": (
        (HEAD + " STEP 0\n 1.00000E+00 2.0\n").encode(),
        12,
        "byte index 24 is out of bounds of ` 1.00000E+00 2.0`",
        6,
        0,
        1,
    ),
    "field end inside a character": (
        (HEAD + " STEP 0\n 1.00000E+0é 2.00000E+00 3.00000E+00\n").encode(),
        12,
        "byte index 12 is not a char boundary; it is "
        "inside 'é' (bytes 11..13) of ` 1.00000E+0é 2.00000E+00 "
        "3.00000E+00`",
        6,
        0,
        0,
    ),
    "blank field": (
        (HEAD + BLOCK + " STEP 1\n 1.00000E+00            3.00000E+00\n").encode(),
        12,
        "Could not parse line: ParseFloatError { kind: Empty }",
        8,
        1,
        1,
    ),
    "word in a field of the second line": (
        replace_line(WIDE, 21, "        NAME\n").encode(),
        12,
        INVALID,
        21,
        2,
        10,
    ),
    "wrong width": ((HEAD + BLOCK).encode(), 15, INVALID, 6, 0, 0),
    "width told by no line length": (
        (HEAD + " STEP 0\n 1.0 2.0 3.0\n").encode(),
        None,
        "cannot tell the field width: line 6 is 12 bytes for 3 fields; pass width=",
        6,
        0,
        None,
    ),
}


@pytest.mark.parametrize(
    "content, width, message, line, timestep, parameter", FAULTS.values(), ids=FAULTS.keys()
)
def test_planted_fault(write_plot, content, width, message, line, timestep, parameter):
    path = write_plot(content)
    with pytest.raises(lumdex_arrays.PlotFileError) as caught:
        lumdex_arrays.read(path, width)
    error = caught.value
    assert type(error) is lumdex_arrays.PlotFileError
    assert (error.message, error.line, error.timestep, error.parameter) == (
        message,
        line,
        timestep,
        parameter,
    )
    assert error.args == (message,) and error.path == path
    if width is not None:
        assert message == read_panic(path, width)


KINDS = {
    "empty file": "EMPTY",
    "count not a number": "BAD_COUNT",
    "no parameters": "NO_PARAMETERS",
    "header not UTF-8": "NOT_UTF8",
    "parameter line missing": "MISSING_LINE",
    "parameter line not UTF-8": "NOT_UTF8",
    "head line not UTF-8": "NOT_UTF8",
    "value line missing after a head line": "SHORT_FILE",
    "second value line missing": "SHORT_FILE",
    "value line not UTF-8": "NOT_UTF8",
    "empty line after the last block": "SHORT_FILE",
    "field past the line's end": "SHORT_LINE",
    "field end inside a character": "CHAR_BOUNDARY",
    "blank field": "EMPTY_FIELD",
    "word in a field of the second line": "BAD_NUMBER",
    "wrong width": "BAD_NUMBER",
    "width told by no line length": "WIDTH_UNKNOWN",
}


@pytest.mark.parametrize("fault", FAULTS, ids=FAULTS.keys())
def test_kind_names_the_fault_and_survives_pickling(write_plot, fault):
    content, width = FAULTS[fault][:2]
    path = write_plot(content)
    for source in (path, io.BytesIO(content)):
        with pytest.raises(lumdex_arrays.PlotFileError) as caught:
            lumdex_arrays.read(source, width)
        assert caught.value.kind is lumdex_arrays.FailureKind[KINDS[fault]]
    again = pickle.loads(pickle.dumps(caught.value))
    assert again.kind is caught.value.kind and again.__dict__ == caught.value.__dict__


class FailingStream(io.RawIOBase):
    def readable(self) -> bool:
        return True

    def readinto(self, buffer) -> int:
        raise OSError("the disk went away")


class TooManyParameters(io.RawIOBase):
    """A header past the column table's limit, then its empty parameter lines, made as read."""

    def __init__(self) -> None:
        self.left = b"H 178956972\n" + b"\n" * 4096
        self.lines = 178956972 - 4096

    def readable(self) -> bool:
        return True

    def readinto(self, buffer) -> int:
        if not self.left and self.lines:
            size = min(self.lines, 1 << 20)
            self.left, self.lines = b"\n" * size, self.lines - size
        size = min(len(buffer), len(self.left))
        buffer[:size], self.left = self.left[:size], self.left[size:]
        return size


@pytest.mark.parametrize(
    "make_source, kind",
    [
        (lambda tmp: str(tmp / "missing.plt"), "OPEN"),
        (lambda tmp: str(tmp / "a\0b"), "NUL_IN_PATH"),
        (lambda tmp: TooManyParameters(), "CAPACITY"),
        (lambda tmp: FailingStream(), "READ_ERROR"),
    ],
    ids=["open", "nul", "capacity", "stream read"],
)
def test_kind_of_failures_outside_the_lines(tmp_path, make_source, kind):
    with pytest.raises(lumdex_arrays.PlotFileError) as caught:
        lumdex_arrays.read(make_source(tmp_path))
    assert caught.value.kind == kind and isinstance(caught.value.kind, str)


@pytest.mark.parametrize(
    "content, width, note",
    [
        (HEAD + BLOCK, 15, "line 6 is 36 bytes for 3 fields, which suggests width=12, not 15"),
        (HEAD + BLOCK, 11, "line 6 is 36 bytes for 3 fields, which suggests width=12, not 11"),
        # A failure elsewhere, or a line whose length tells no width, gets none.
        (HEAD + BLOCK + " STEP 1\n 1.00000E+00 2.000x0E+00 3.00000E+00\n", 12, None),
        (HEAD + BLOCK.replace("E+00\n", "E+0\n"), 15, None),
        (
            HEAD + BLOCK + BLOCK + BLOCK,
            15,
            "line 6 is 36 bytes for 3 fields, which suggests width=12, not 15",
        ),
    ],
    ids=["too wide", "too narrow", "failure in a later block", "no width told", "threads"],
)
def test_a_wrong_width_gets_a_note(write_plot, content, width, note):
    path = write_plot(content)
    for partial in (False, True):
        with pytest.raises(lumdex_arrays.PlotFileError) as caught:
            plot = lumdex_arrays.read(path, width, threads=4, partial=partial)
            raise plot.failure
        assert caught.value.message == read_panic(path, width)
        assert getattr(caught.value, "__notes__", None) == (None if note is None else [note])
        again = pickle.loads(pickle.dumps(caught.value))
        assert getattr(again, "__notes__", None) == getattr(caught.value, "__notes__", None)


def test_str_shows_the_parts_that_apply(write_plot):
    path = write_plot(FAULTS["word in a field of the second line"][0])
    with pytest.raises(lumdex_arrays.PlotFileError) as caught:
        lumdex_arrays.read(path, 12)
    assert str(caught.value) == f"{path}:21: {INVALID} (timestep 2, parameter 10)"
    with pytest.raises(lumdex_arrays.PlotFileError) as caught:
        lumdex_arrays.read(io.BytesIO(FAULTS["parameter line missing"][0]))
    assert str(caught.value) == "4: Failed to read line! (parameter 2)"
    missing = os.path.join(os.path.dirname(path), "missing.plt")
    with pytest.raises(lumdex_arrays.PlotFileError) as caught:
        lumdex_arrays.read(missing)
    assert str(caught.value) == (
        f"{missing}: Plot file not found!: {os_error(FILE_NOT_FOUND, 'NotFound')}"
    )


if WINDOWS:
    # (path, class, OSError subclass, Windows' code, errno Python maps it to); wine does not
    # enforce Windows' limits on names, so no case of a name too long.
    FAILED_OPENS = {
        "missing": (
            lambda tmp: tmp / "missing.plt",
            lumdex_arrays.PlotFileNotFoundError,
            FileNotFoundError,
            FILE_NOT_FOUND,
            errno.ENOENT,
        ),
        "no such folder": (
            lambda tmp: tmp / "no_dir" / "x",
            lumdex_arrays.PlotFileNotFoundError,
            FileNotFoundError,
            PATH_NOT_FOUND,
            errno.ENOENT,
        ),
        # CreateFileW refuses a folder as access denied.
        "directory": (
            lambda tmp: tmp,
            lumdex_arrays.PlotFilePermissionError,
            PermissionError,
            5,
            errno.EACCES,
        ),
        "not a directory": (
            lambda tmp: tmp / "plot.dat" / "x",
            lumdex_arrays.PlotFileNotFoundError,
            FileNotFoundError,
            PATH_NOT_FOUND,
            errno.ENOENT,
        ),
    }
else:
    # (path, class, OSError subclass, errno)
    FAILED_OPENS = {
        "missing": (
            lambda tmp: tmp / "missing.plt",
            lumdex_arrays.PlotFileNotFoundError,
            FileNotFoundError,
            errno.ENOENT,
        ),
        "directory": (
            lambda tmp: tmp,
            lumdex_arrays.PlotFileIsADirectoryError,
            IsADirectoryError,
            errno.EISDIR,
        ),
        "not a directory": (
            lambda tmp: tmp / "plot.dat" / "x",
            lumdex_arrays.PlotFileNotADirectoryError,
            NotADirectoryError,
            errno.ENOTDIR,
        ),
        "name too long": (
            lambda tmp: tmp / ("x" * 300),
            lumdex_arrays.PlotFileOSError,
            OSError,
            errno.ENAMETOOLONG,
        ),
    }


@pytest.mark.smoke
@pytest.mark.parametrize("case", FAILED_OPENS.values(), ids=FAILED_OPENS.keys())
def test_failed_open_is_also_the_os_error(tmp_path, write_plot, case):
    make_path, cls, base, code = case[:4]
    write_plot(HEAD)
    path = make_path(tmp_path)
    with pytest.raises(base) as caught:
        lumdex_arrays.read(path)
    error = caught.value
    assert type(error) is cls and isinstance(error, lumdex_arrays.PlotFileOSError)
    assert (error.strerror, error.filename) == (system_text(code), str(path))
    if WINDOWS:
        assert (error.winerror, error.errno) == (code, case[4])
    else:
        assert error.errno == code
    assert error.message == read_panic(str(path), 12)
    assert (error.path, error.line, error.timestep, error.parameter) == (
        str(path),
        None,
        None,
        None,
    )
    again = pickle.loads(pickle.dumps(error))
    assert type(again) is cls and again.__dict__ == error.__dict__


@pytest.mark.skipif(
    WINDOWS or os.geteuid() == 0,
    reason="root may read any file; chmod cannot take read access away on Windows",
)
def test_unreadable_file_is_a_permission_error(write_plot):
    path = write_plot(HEAD)
    os.chmod(path, 0)
    with pytest.raises(PermissionError) as caught:
        lumdex_arrays.read(path)
    assert type(caught.value) is lumdex_arrays.PlotFilePermissionError


def test_path_with_nul_is_refused_as_native_read_zandro_refuses_it(tmp_path):
    path = str(tmp_path / "a\0b")
    with pytest.raises(lumdex_arrays.PlotFileError) as caught:
        lumdex_arrays.read(path)
    assert type(caught.value) is lumdex_arrays.PlotFileError
    assert caught.value.message == read_panic(path, 12)


@pytest.mark.parametrize(
    "source, width, parameters, progress, error, text",
    [
        (
            12,
            None,
            None,
            None,
            TypeError,
            "source must be a path (str, bytes or os.PathLike), a URL, an fsspec OpenFile or a "
            "binary file object, not int",
        ),
        (
            io.StringIO(HEAD),
            None,
            None,
            None,
            TypeError,
            "source is a text stream: open the file in binary mode ('rb')",
        ),
        ("p.plt", True, None, None, TypeError, "width must be an int or None, not bool"),
        ("p.plt", 12.0, None, None, TypeError, "width must be an int or None, not float"),
        ("p.plt", -1, None, None, ValueError, "width must be from 0 to 4294967295, not -1"),
        (
            "p.plt",
            2**32,
            None,
            None,
            ValueError,
            "width must be from 0 to 4294967295, not 4294967296",
        ),
        (
            "p.plt",
            None,
            "TIME",
            None,
            TypeError,
            "parameters must be a sequence of indices and names, not str",
        ),
        (
            "p.plt",
            None,
            3,
            None,
            TypeError,
            "parameters must be a sequence of indices and names, not int",
        ),
        ("p.plt", None, [1.0], None, TypeError, "parameters: 1.0 is neither an index nor a name"),
        (
            "p.plt",
            None,
            [False],
            None,
            TypeError,
            "parameters: False is neither an index nor a name",
        ),
        ("p.plt", None, None, "yes", TypeError, "progress must be callable or None, not str"),
    ],
)
def test_argument_errors(source, width, parameters, progress, error, text):
    with pytest.raises(error) as caught:
        lumdex_arrays.read(source, width, parameters=parameters, progress=progress)
    assert str(caught.value) == text


@pytest.mark.parametrize(
    "threads, error, text",
    [
        (0, ValueError, "threads must be at least 1, not 0"),
        (-3, ValueError, "threads must be at least 1, not -3"),
        (True, TypeError, "threads must be an int or None, not bool"),
        (2.0, TypeError, "threads must be an int or None, not float"),
    ],
)
def test_thread_count_errors(threads, error, text):
    with pytest.raises(error) as caught:
        lumdex_arrays.read("p.plt", threads=threads)
    assert str(caught.value) == text


@pytest.mark.parametrize(
    "parameters, error, text",
    [
        ([3], IndexError, "parameter index 3 is out of range for 3 parameters"),
        ([-4], IndexError, "parameter index -4 is out of range for 3 parameters"),
        (
            ["PRESURE"],
            KeyError,
            "no parameter is named 'PRESURE'; the closest are 'PRESSURE', 'REACTIVITY' and 'TIME'",
        ),
        ([1, "PRESSURE"], ValueError, "parameter 1 ('PRESSURE') is selected twice"),
    ],
)
def test_selection_errors_come_before_any_value(write_plot, parameters, error, text):
    # The first field is damaged: the selection is refused before it is read.
    path = write_plot(HEAD + BLOCK.replace("1.00000E+00", "  damaged   "))
    with pytest.raises(error) as caught:
        lumdex_arrays.read(path, parameters=parameters)
    assert caught.value.args == (text,)
    # And a plot's own index and name lookups say the same.
    if error is not ValueError:
        plot = lumdex_arrays.read(write_plot(HEAD + BLOCK), parameters=[0, 1, 2])
        key = parameters[0]
        with pytest.raises(error):
            plot.column(key) if isinstance(key, int) else plot[key]
