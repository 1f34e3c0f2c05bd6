"""Every way a read fails, with its exact NativePanic message."""

import errno
import os
import re

import lumdex
import pytest
from child_processes import held_open, open_fds, run_py
from lumdex_calls import read_panic
from plot_files import field
from system_errors import FILE_NOT_FOUND, PATH_NOT_FOUND, WINDOWS, os_error, system_text

FN = lumdex.native_read_zandro

# The kinds of the errno values below.
KINDS = {
    errno.ENOENT: "NotFound",
    errno.EISDIR: "IsADirectory",
    errno.ENOTDIR: "NotADirectory",
    errno.ENAMETOOLONG: "InvalidFilename",
    errno.ELOOP: "FilesystemLoop",
    errno.EACCES: "PermissionDenied",
    errno.EIO: "Uncategorized",
}


def errno_error(code: int) -> str:
    return os_error(code, KINDS[code])


NOT_FOUND = "Plot file not found!: " + os_error(FILE_NOT_FOUND, "NotFound")
NUL_IN_PATH = (
    "Plot file not found!: Error { kind: InvalidInput, "
    'message: "strings passed to WinAPI cannot contain NULs" }'
)
BAD_UTF8 = 'Failed to read line!: Error { kind: InvalidData, message: "stream did not contain valid UTF-8" }'
NO_LINE = "Failed to read line!"
EMPTY = "Could not parse line: ParseFloatError { kind: Empty }"
INVALID = "Could not parse line: ParseFloatError { kind: Invalid }"
FIRST_LINE = "The first line should end with the number of parameters:\n'{}'"
NO_PARAMETERS = "The plot file declares no parameters:\n'{}'"
GOOD = "H 2\nA\nB\n STEP\n         1.0         2.0\n"


@pytest.mark.skipif(WINDOWS, reason="the usual texts of strerror; Windows' own are read live")
def test_texts_of_the_system():
    # The os-form texts below come from strerror; these are the usual ones.
    assert (
        NOT_FOUND
        == 'Plot file not found!: Os { code: 2, kind: NotFound, message: "No such file or directory" }'
    )
    assert (
        errno_error(errno.EISDIR)
        == 'Os { code: 21, kind: IsADirectory, message: "Is a directory" }'
    )


# --------------------------------------------------------------------------
# Opening


def _make_paths(tmp_path):
    (tmp_path / "plot.dat").write_text(GOOD)
    (tmp_path / "dir").mkdir()
    if not WINDOWS:  # symbolic links there need a privilege
        (tmp_path / "loop").symlink_to(tmp_path / "loop")
        (tmp_path / "to_dir").symlink_to(tmp_path / "dir")
        (tmp_path / "dangling").symlink_to(tmp_path / "nowhere")
    return tmp_path


OPEN_FAILURES = [
    (lambda t: t / "missing.dat", NOT_FOUND),
    (
        lambda t: t / "no_dir" / "plot.dat",
        "Plot file not found!: " + os_error(PATH_NOT_FOUND, "NotFound"),
    ),
    # The NUL check comes before the system is asked, even for a file that exists.
    (lambda t: f"{t}/plot.dat\x00", NUL_IN_PATH),
    (lambda t: f"{t}/missing\x00.dat", NUL_IN_PATH),
    (lambda t: "\x00", NUL_IN_PATH),
]
if WINDOWS:
    # The codes that Windows itself gives (texts read live). Long names are left to a real
    # Windows machine: wine does not enforce its limits.
    OPEN_FAILURES += [
        # A folder is refused by CreateFileW itself, as access denied.
        (lambda t: t / "dir", "Plot file not found!: " + os_error(5, "PermissionDenied")),
        (lambda t: t / "plot.dat" / "x", "Plot file not found!: " + os_error(3, "NotFound")),
        (lambda t: f"{t}\\plot.dat\\", "Plot file not found!: " + os_error(123, "InvalidFilename")),
        (lambda t: t / "*.dat", "Plot file not found!: " + os_error(123, "InvalidFilename")),
        # The null device opens and reads as an empty file.
        (lambda t: "NUL", "Failed ot read line!"),
    ]
else:
    OPEN_FAILURES += [
        (lambda t: t / "dangling", NOT_FOUND),
        (lambda t: "", NOT_FOUND),
        (lambda t: t / "dir", "Plot file not found!: " + errno_error(errno.EISDIR)),
        (lambda t: t / "to_dir", "Plot file not found!: " + errno_error(errno.EISDIR)),
        (lambda t: f"{t}/", "Plot file not found!: " + errno_error(errno.EISDIR)),
        (lambda t: t / "plot.dat" / "x", "Plot file not found!: " + errno_error(errno.ENOTDIR)),
        (lambda t: t / ("n" * 300), "Plot file not found!: " + errno_error(errno.ENAMETOOLONG)),
        (
            lambda t: "/".join([str(t)] + ["d" * 200] * 25),
            "Plot file not found!: " + errno_error(errno.ENAMETOOLONG),
        ),
        (lambda t: t / "loop", "Plot file not found!: " + errno_error(errno.ELOOP)),
        # Opens, but the first read fails.
        (lambda t: "/proc/self/mem", "Failed to read line!: " + errno_error(errno.EIO)),
    ]


@pytest.mark.smoke
@pytest.mark.parametrize("make,message", OPEN_FAILURES)
def test_open_failure(tmp_path, make, message):
    path = str(make(_make_paths(tmp_path)))
    assert read_panic(path, 12) == message


@pytest.mark.skipif(WINDOWS, reason="chmod cannot take read access away on Windows")
@pytest.mark.skipif(not WINDOWS and os.geteuid() == 0, reason="root reads any file")
def test_permission_denied(write_plot):
    path = write_plot(GOOD)
    os.chmod(path, 0)
    assert read_panic(path, 12) == "Plot file not found!: " + errno_error(errno.EACCES)


# Windows' CreateFileW: access and share mode of a handle that another holder keeps open.
GENERIC_READ, GENERIC_WRITE, DELETE = 0x80000000, 0x40000000, 0x00010000
SHARE_READ, SHARE_WRITE, SHARE_DELETE = 1, 2, 4


@pytest.mark.skipif(not WINDOWS, reason="share modes are Windows'")
@pytest.mark.parametrize(
    "access,share,readable",
    [
        # The module shares reading, writing and deleting: a writer or deleter does not stop it...
        (GENERIC_WRITE, SHARE_READ | SHARE_WRITE, True),
        (GENERIC_READ | DELETE, SHARE_READ | SHARE_DELETE, True),
        # ...but a holder that shares no reading does: a sharing violation (32).
        (GENERIC_READ, 0, False),
        (GENERIC_READ, SHARE_WRITE | SHARE_DELETE, False),
    ],
)
def test_file_held_open_by_another_handle(write_plot, access, share, readable):
    import _winapi

    path = write_plot(GOOD)
    handle = _winapi.CreateFile(path, access, share, 0, _winapi.OPEN_EXISTING, 0, 0)
    try:
        if readable:
            assert FN(path, 12) == ([1.0], [[2.0]])
        else:
            assert read_panic(path, 12) == "Plot file not found!: " + os_error(32, "Uncategorized")
    finally:
        _winapi.CloseHandle(handle)
    assert FN(path, 12) == ([1.0], [[2.0]])


def test_relative_and_non_ascii_paths(tmp_path, monkeypatch):
    (tmp_path / "plöt €😀.dat").write_text(GOOD)
    monkeypatch.chdir(tmp_path)
    assert FN("plöt €😀.dat", 12) == ([1.0], [[2.0]])
    assert FN("./plöt €😀.dat", 12) == ([1.0], [[2.0]])
    # The bytes are taken as given: a decomposed form is another name.
    assert read_panic("plo\u0308t €😀.dat", 12) == NOT_FOUND


# --------------------------------------------------------------------------
# Contents

CONTENT_FAILURES = [
    (b"", 12, "Failed ot read line!"),
    # not UTF-8, wherever the line stands
    (b"H \xff 1\nA\n\n         1.0\n", 12, BAD_UTF8),
    (b"H 1\nN\xe9\n\n         1.0\n", 12, BAD_UTF8),  # a Latin-1 name
    (b"H 1\nA\n\xc0\x80\n         1.0\n", 12, BAD_UTF8),  # overlong NUL in a head line
    (b"H 1\nA\n\n    \xed\xa0\x80 1.0\n", 12, BAD_UTF8),  # encoded surrogate
    (b"H 1\nA\n\n         1.0\xff\n", 12, BAD_UTF8),  # after the field, still checked
    (b"H 1\n\xf4\x90\x80\x80\n\n         1.0\n", 12, BAD_UTF8),  # above U+10FFFF
    (b"H 1\nA\n\n         1.0\n\n         2.0\n\xe2\x82", 12, BAD_UTF8),  # cut short at the end
    (b"H 1\nA\n\n         1.0\n\xe2\x82\n         2.0\n", 12, BAD_UTF8),
    (b"\xef\xbb\xbf\xfe 1\nA\n", 12, BAD_UTF8),
    # too few parameter lines
    (b"H 3\n", 12, NO_LINE),
    (b"H 3\nA\nB", 12, NO_LINE),
    (b"H 1", 12, NO_LINE),
    ("H 25\n" + "P\n" * 24, 12, NO_LINE),
    (b"H 4294967295\nA\nB\n", 12, NO_LINE),
    (b"H +0004294967295\nA\nB\n", 12, NO_LINE),
    (b"H 99999999\nA\n", 12, NO_LINE),
    # a block cut short, or a line too many
    (b"H 1\nA\n\n", 12, "Error reading line"),
    (b"H 1\nA\n HEAD", 12, "Error reading line"),
    (b"H 1\nA\n\n         1.0\n\n", 12, "Error reading line"),
    (b"H 1\nA\n\n         1.0\nEND\n", 12, "Error reading line"),
    (("H 11\n" + "P\n" * 11 + "\n" + " 1.0" * 10 + "\n").encode(), 4, "Error reading line"),
    # fields that do not hold a number
    (b"H 1\nA\n\n         1.0\n", 0, EMPTY),
    (b"H 1\nA\n\n            \n", 12, EMPTY),
    (b"H 2\nA\nB\n\n         1.0     \t      \n", 12, EMPTY),
    (b"H 1\nA\n\n        TIME\n", 12, INVALID),
    (b"H 1\nA\n\n    1.0  2.0\n", 12, INVALID),
    (b"H 1\nA\n\n     1.0D+00\n", 12, INVALID),
    (b"H 2\nA\nB\n\n         1.0         2.0\n\n         1.0        2.0x\n", 12, INVALID),
]


@pytest.mark.smoke
@pytest.mark.parametrize("content,width,message", CONTENT_FAILURES)
def test_content_failure(write_plot, content, width, message):
    assert read_panic(write_plot(content), width) == message


def _out_of_bounds(index, line):
    data = line.encode()
    if len(data) <= 256:
        return f"byte index {index} is out of bounds of `{line}`"
    cut = 256
    while cut > 0 and (data[cut] & 0xC0) == 0x80:
        cut -= 1
    return f"byte index {index} is out of bounds of `{data[:cut].decode()}`[...]"


SLICING_FAILURES = [
    # (value line, width, parameter count, message)
    (field("1.0", 12) * 2 + "      ", 12, 3, _out_of_bounds(36, field("1.0", 12) * 2 + "      ")),
    ("", 12, 1, _out_of_bounds(12, "")),
    ("", 1, 1, _out_of_bounds(1, "")),
    (" 1.0", 5, 1, _out_of_bounds(5, " 1.0")),
    ("a" * 256, 300, 1, _out_of_bounds(300, "a" * 256)),
    ("a" * 257, 300, 1, "byte index 300 is out of bounds of `" + "a" * 256 + "`[...]"),
    ("a" * 300, 400, 1, "byte index 400 is out of bounds of `" + "a" * 256 + "`[...]"),
    (
        "a" * 255 + "é" + "a" * 43,
        400,
        1,
        "byte index 400 is out of bounds of `" + "a" * 255 + "`[...]",
    ),
    (
        "a" * 254 + "😀" + "a" * 43,
        400,
        1,
        "byte index 400 is out of bounds of `" + "a" * 254 + "`[...]",
    ),
    (
        "a" * 254 + "é" + "a" * 43,
        400,
        1,
        "byte index 400 is out of bounds of `" + "a" * 254 + "é`[...]",
    ),
    # an end inside a character
    (
        "   1.000000é",
        12,
        1,
        "byte index 12 is not a char boundary; it is inside 'é' (bytes 11..13) of `   1.000000é`",
    ),
    (
        "   1.5  2.5é",
        6,
        2,
        "byte index 12 is not a char boundary; it is inside 'é' (bytes 11..13) of `   1.5  2.5é`",
    ),
    (
        "1.5\u00a0",
        4,
        1,
        "byte index 4 is not a char boundary; it is inside '\\u{a0}' (bytes 3..5) of `1.5\u00a0`",
    ),
    (
        "1.5\u0301",
        4,
        1,
        "byte index 4 is not a char boundary; it is inside '\\u{301}' (bytes 3..5) of `1.5\u0301`",
    ),
    (
        "1.5\u3000",
        5,
        1,
        "byte index 5 is not a char boundary; it is inside '\\u{3000}' (bytes 3..6) of `1.5\u3000`",
    ),
    (
        "1.5\u3000",
        4,
        1,
        "byte index 4 is not a char boundary; it is inside '\\u{3000}' (bytes 3..6) of `1.5\u3000`",
    ),
    (
        "1.5\ufeff",
        4,
        1,
        "byte index 4 is not a char boundary; it is inside '\\u{feff}' (bytes 3..6) of `1.5\ufeff`",
    ),
    (
        "1.5😀",
        6,
        1,
        "byte index 6 is not a char boundary; it is inside '😀' (bytes 3..7) of `1.5😀`",
    ),
    (
        "é" * 200,
        3,
        1,
        "byte index 3 is not a char boundary; it is inside 'é' (bytes 2..4) of `"
        + "é" * 128
        + "`[...]",
    ),
]


@pytest.mark.parametrize("line,width,n_params,message", SLICING_FAILURES)
def test_slicing_failure(write_plot, line, width, n_params, message):
    content = f"H {n_params}\n" + "P\n" * n_params + " STEP\n" + line + "\n"
    assert read_panic(write_plot(content), width) == message


@pytest.mark.parametrize(
    "content,width,message",
    [
        # The carriage return before a line feed is not part of the line.
        (b"H 1\nA\n\n  1.5\r\n", 6, "byte index 6 is out of bounds of `  1.5`"),
        (b"H 1\nA\n\n  1.5\r\r\n", 7, "byte index 7 is out of bounds of `  1.5\r`"),
    ],
)
def test_carriage_return_in_slicing(write_plot, content, width, message):
    assert read_panic(write_plot(content), width) == message


def test_crlf_split_by_a_buffer_refill(write_plot):
    # The value line's carriage return is byte 8191, its line feed byte 8192.
    prefix = b"H 1\nA\n\n"
    line = " " * (8191 - len(prefix) - 3) + "2.5"
    content = prefix + line.encode() + b"\r\n"
    assert content.index(b"\r") == 8191
    assert read_panic(write_plot(content), len(line) + 1) == _out_of_bounds(len(line) + 1, line)
    assert lumdex.native_read_zandro(write_plot(content), len(line)) == ([2.5], [])


# --------------------------------------------------------------------------
# The header's count

BAD_COUNTS = [
    ("TIME 3 PARAMETERS", "PARAMETERS"),
    ("TIME -3", "-3"),
    ("TIME 3.0", "3.0"),
    ("TIME 4294967296", "4294967296"),
    ("TIME 99999999999999999999", "99999999999999999999"),
    ("TIME 00000000004294967296", "00000000004294967296"),
    ("TIME 4294967300", "4294967300"),
    ("TIME +", "+"),
    ("TIME -", "-"),
    ("TIME -0", "-0"),
    ("TIME +-1", "+-1"),
    ("TIME ++3", "++3"),
    ("TIME 1e3", "1e3"),
    ("TIME 12a", "12a"),
    ("TIME 0x10", "0x10"),
    ("\ufeff3", "\ufeff3"),
    ("TIME \uff13", "\uff13"),  # full-width digit
    ("TIME \u0663", "\u0663"),  # Arabic-Indic digit
    ("TIME 3\u200b", "3\u200b"),  # zero width space is no white space
    ("TIME 3\x1c", "3\x1c"),
    ("TIME x\t ", "x"),  # the header is shown whole, trailing blanks too
    ("TIME 'q\"\\", "'q\"\\"),  # nothing is escaped
]


@pytest.mark.parametrize("eol", ["\n", "\r\n"], ids=["lf", "crlf"])
@pytest.mark.parametrize("header,token", BAD_COUNTS)
def test_bad_count(write_plot, capfdbinary, header, token, eol):
    path = write_plot(header + eol + "A\nB\nC\n")
    capfdbinary.readouterr()
    assert read_panic(path, 12) == FIRST_LINE.format(header)
    out = capfdbinary.readouterr().out
    assert out == f"Error: '{token}' is not a valid number of parameters!\n".encode()


@pytest.mark.parametrize(
    "header", ["TIME 0", "0", "000", "+0", "+00000000000", "", "   ", "\t\u3000", "\x0b\x0c"]
)
def test_no_parameters(write_plot, capfdbinary, header):
    path = write_plot(header + "\n" + "A\n\n         1.0\n")
    capfdbinary.readouterr()
    assert read_panic(path, 12) == NO_PARAMETERS.format(header)
    assert capfdbinary.readouterr().out == b""


@pytest.mark.slow
def test_capacity_overflow(write_plot):
    count = 178956972
    with open(write_plot(b""), "wb") as f:
        f.write(f"H {count}\n".encode())
        f.write(b"\n" * count)
        path = f.name
    assert read_panic(path, 12) == "capacity overflow"


@pytest.mark.slow
@pytest.mark.skipif(WINDOWS, reason="limits the address space (RLIMIT_AS): POSIX only")
def test_refused_memory_raises_memory_error(write_plot):
    # The largest table the capacity check lets through, in a process whose
    # address space cannot hold it.
    count = 178956971
    with open(write_plot(b""), "wb") as f:
        f.write(f"H {count}\n".encode())
        f.write(b"\n" * count)
        path = f.name
    good = write_plot(GOOD, "good.dat")
    code = f"""
        import resource, sys, lumdex
        resource.setrlimit(resource.RLIMIT_AS, (2 << 30, resource.getrlimit(resource.RLIMIT_AS)[1]))
        try:
            lumdex.native_read_zandro({path!r}, 12)
        except MemoryError as e:
            sys.stdout.write(repr((type(e).__name__, e.args)) + "\\n")
        print(lumdex.native_read_zandro({good!r}, 12))
    """
    rc, out, err = run_py(code, timeout=300)
    assert rc == 0, err
    m = re.fullmatch(
        rb"memory allocation of (\d+) bytes failed\n"
        + re.escape(b"note: run with `LUMDEX_BACKTRACE=1` to display a backtrace\n"),
        err,
    )
    assert m, err
    assert int(m.group(1)) >= (count - 1) * 12
    text = f"memory allocation of {int(m.group(1))} bytes failed"
    assert out == f"{('MemoryError', (text,))!r}\n([1.0], [[2.0]])\n".encode()


# --------------------------------------------------------------------------
# The standard-output line when fd 1 cannot take it

# A write to a pipe whose reader is gone: EPIPE, or on Windows ERROR_NO_DATA.
BROKEN_PIPE = 232 if WINDOWS else errno.EPIPE
STDOUT_CASES = [
    # no standard output: the line is dropped, the first-line failure follows
    ("os.close(1)", FIRST_LINE.format("H x")),
    (
        "r, w = os.pipe(); os.close(r); os.dup2(w, 1)",
        f"failed printing to stdout: {system_text(BROKEN_PIPE)} (os error {BROKEN_PIPE})",
    ),
]
if not WINDOWS:
    STDOUT_CASES.append(
        (
            "os.dup2(os.open('/dev/full', os.O_WRONLY), 1)",
            "failed printing to stdout: "
            + os.strerror(errno.ENOSPC)
            + f" (os error {errno.ENOSPC})",
        )
    )


@pytest.mark.parametrize("setup,message", STDOUT_CASES)
def test_standard_output_line_cannot_be_written(write_plot, setup, message):
    path = write_plot("H x\nA\n")
    code = f"""
        import os, sys, lumdex
        {setup}
        try:
            lumdex.native_read_zandro({path!r}, 12)
        except BaseException as e:
            sys.stderr.write('MESSAGE=' + repr(e.args) + '\\n')
    """
    rc, out, err = run_py(code)
    assert rc == 0, err
    assert f"MESSAGE={(message,)!r}\n".encode() in err, err


# --------------------------------------------------------------------------
# Nothing stays open


def test_no_descriptor_left_open(tmp_path):
    root = _make_paths(tmp_path)
    good = str(root / "plot.dat")
    calls = [(str(make(root)), 12) for make, _ in OPEN_FAILURES]
    for i, (content, width, _) in enumerate(CONTENT_FAILURES):
        path = root / f"c{i}.dat"
        path.write_bytes(content if isinstance(content, bytes) else content.encode())
        calls.append((str(path), width))
    for i, (line, width, n, _) in enumerate(SLICING_FAILURES):
        path = root / f"s{i}.dat"
        path.write_bytes((f"H {n}\n" + "P\n" * n + "\n" + line + "\n").encode())
        calls.append((str(path), width))
    bad_count = root / "count.dat"
    bad_count.write_text("H x\n")
    calls.append((str(bad_count), 12))

    FN(good, 12)
    before = None if WINDOWS else open_fds()
    for _ in range(3):
        for path, width in calls:
            with pytest.raises(BaseException) as info:
                FN(path, width)
            assert type(info.value).__name__ == "NativePanic"
        assert FN(good, 12) == ([1.0], [[2.0]])
    if WINDOWS:
        assert [p for p, _ in calls + [(good, 12)] if os.path.isfile(p) and held_open(p)] == []
    else:
        assert open_fds() == before
