"""The reader's 8192-byte buffer must not show: lines, characters, line ends
and fields that straddle a refill, a last line without a line feed, and a
pipe that delivers one byte per read all give what the bytes say."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap

import lumdex
import pytest
from binary32 import bits_to_float, expected_bits
from lumdex_calls import read_panic
from system_errors import WINDOWS

FN = lumdex.native_read_zandro
SEAM = 8192


def pad_to(prefix: bytes, offset: int) -> bytes:
    """A parameter line that makes the next line start at `offset`."""
    n = offset - len(prefix) - 1
    assert n >= 1, (prefix, offset)
    return prefix + b"P" * n + b"\n"


def one_param(prefix: bytes, start: int, value_line: bytes, rest: bytes = b"") -> bytes:
    """Header for one parameter, its line padded so that the block head line
    (one byte and a line feed) leaves the value line at `start`."""
    return pad_to(prefix, start - 2) + b"S\n" + value_line + rest


HEADER = b"H 1\n"


def value(text: str) -> float:
    return bits_to_float(expected_bits(text))


def field_of(text: str, width: int, trail: str = "") -> bytes:
    """`text` right-aligned in `width` bytes, with `trail` (white space) after it."""
    body = (text + trail).encode()
    return b" " * (width - len(body)) + body


# (id, file bytes, width, expected result): every one must read as expected.
def good_cases():
    cases = []
    for length in range(SEAM - 2, SEAM + 3):
        # A header line of `length` bytes: its line feed at byte `length`.
        header = b"H" * (length - 2) + b" 1"
        cases.append(
            (
                f"header-{length}",
                header + b"\nT\nS\n" + field_of("2.5", 12) + b"\n",
                12,
                ([2.5], []),
            )
        )
        # A value line of `length` bytes that is one field wide.
        line = field_of("-1.25e-3", length)
        cases.append(
            (
                f"value-line-{length}",
                HEADER + b"T\nS\n" + line + b"\n",
                length,
                ([value("-1.25e-3")], []),
            )
        )
        # A value line whose line feed is byte `length` of the file, extra bytes after its field.
        content = one_param(HEADER, 40, b"")
        line = field_of("7.5", 12) + b"x" * (length - 40 - 12)
        cases.append(
            (
                f"line-feed-at-{length}",
                content + line + b"\nS\n         8.5\n",
                12,
                ([7.5, 8.5], []),
            )
        )
    for char in ("\u00a0", "\u3000", "\u2028"):
        # White space of several bytes ending a field, cut by the refill after each of its bytes.
        size = len(char.encode())
        for cut in range(1, size):
            start = SEAM - cut - 12 + size
            content = one_param(HEADER, start, field_of("3.25", 12, char) + b"\n")
            assert content[SEAM - cut : SEAM - cut + size] == char.encode()
            cases.append((f"char-U+{ord(char):04X}-cut-{cut}", content, 12, ([3.25], [])))
    for cut in range(1, 4):
        # A four-byte character in a parameter line, cut after each of its bytes.
        name = "\U0001f600".encode()
        content = pad_to(HEADER, SEAM + 1 - cut)[:-1] + name + b"\nS\n         1.0\n"
        assert content.index(name) == SEAM - cut
        cases.append((f"emoji-cut-{cut}", content, 12, ([1.0], [])))
    # CR LF with the carriage return at 8191 and the line feed at 8192; and one later.
    for cr_at in (SEAM - 1, SEAM):
        content = one_param(HEADER, cr_at - 12, field_of("4.0", 12) + b"\r\nS\n         5.0\r\n")
        assert content.index(b"\r") == cr_at
        cases.append((f"crlf-cr-at-{cr_at}", content, 12, ([4.0, 5.0], [])))
    # A carriage return as byte 8191 that ends no line: it stays in the line, past the field.
    content = one_param(HEADER, SEAM - 13, field_of("6.0", 12) + b"\rx\n")
    cases.append(("lone-cr-at-8191", content, 12, ([6.0], [])))
    # The last line without a line feed, ending before, at and after the seam.
    for end in (SEAM - 1, SEAM, SEAM + 1):
        content = one_param(HEADER, end - 12, field_of("9.75", 12))
        assert len(content) == end
        cases.append((f"no-final-lf-end-{end}", content, 12, ([9.75], [])))
    # Two parameters whose second field straddles the seam, digits on both sides.
    width = 4093
    line = field_of("1.25e+00", width) + field_of("-2.5e+00", width)
    content = b"H 2\nT\nX\nS\n" + line + b"\n"
    digits = content.index(b"-2.5e+00")
    assert digits < SEAM < digits + 8
    cases.append(("field-straddles", content, width, ([1.25], [[-2.5]])))
    return cases


# (id, file bytes, width, message): every one must fail with that message.
def bad_cases():
    bad_utf8 = (
        "Failed to read line!: Error { kind: InvalidData, "
        'message: "stream did not contain valid UTF-8" }'
    )
    cases = []
    for cut in (1, 2):
        # An encoded surrogate cut by the refill: still no character.
        content = pad_to(HEADER, SEAM + 1 - cut)[:-1] + b"\xed\xa0\x80\nS\n         1.0\n"
        assert content.index(b"\xed") == SEAM - cut
        cases.append((f"surrogate-cut-{cut}", content, 12, bad_utf8))
    for end in (SEAM, SEAM + 1):
        # A sequence cut short by the end of the file, at the seam and just after it.
        content = pad_to(HEADER, end - 1)[:-1] + b"\xe2\x82"
        assert len(content) == end
        cases.append((f"truncated-at-end-{end}", content, 12, bad_utf8))
    # A field whose end falls inside a character that straddles the seam.
    start = SEAM - 11
    line = b" " * 10 + "é".encode() + b"1.0"
    content = one_param(HEADER, start, line + b"\n")
    assert content.index("é".encode()) == SEAM - 1
    cases.append(
        (
            "field-end-inside-char",
            content,
            11,
            "byte index 11 is not a char boundary; it is inside 'é' (bytes 10..12) of "
            f"`{line.decode()}`",
        )
    )
    # A value line cut short by the end of the file, at the seam.
    content = one_param(HEADER, SEAM - 5, b"  1.5")
    cases.append(
        ("short-last-line-ends-at-seam", content, 12, "byte index 12 is out of bounds of `  1.5`")
    )
    return cases


GOOD = good_cases()
BAD = bad_cases()


@pytest.mark.parametrize("content,width,expected", [c[1:] for c in GOOD], ids=[c[0] for c in GOOD])
def test_seam_reads_what_the_bytes_say(write_plot, content, width, expected):
    assert len(content) > SEAM - 8
    assert FN(write_plot(content), width) == expected


@pytest.mark.parametrize("content,width,message", [c[1:] for c in BAD], ids=[c[0] for c in BAD])
def test_seam_fails_as_the_bytes_say(write_plot, content, width, message):
    assert read_panic(write_plot(content), width) == message


FEEDER = textwrap.dedent("""
    import os, sys
    data = open(sys.argv[2], "rb").read()
    fd = os.open(sys.argv[1], os.O_WRONLY)
    try:
        for i in range(len(data)):
            os.write(fd, data[i:i + 1])
    except BrokenPipeError:
        pass  # the reader stopped at a failure
""")


# Windows has no FIFOs: a named pipe, whose server writes a byte at a time once the reader has
# connected; the reader sees the server's closing as the end of the file.
PIPE_FEEDER = textwrap.dedent("""
    import _winapi, sys
    data = open(sys.argv[2], "rb").read()
    outbound, byte_stream_that_waits, connected = 2, 0, 535
    pipe = _winapi.CreateNamedPipe(sys.argv[1], outbound, byte_stream_that_waits, 1, 1, 1, 0,
                                   _winapi.NULL)
    print("ready", flush=True)
    try:
        _winapi.ConnectNamedPipe(pipe, False)
    except OSError as e:
        if e.winerror != connected:
            raise
    try:
        for i in range(len(data)):
            _winapi.WriteFile(pipe, data[i:i + 1])
    except BrokenPipeError:
        pass  # the reader stopped at a failure
    _winapi.CloseHandle(pipe)
""")


def read_through_fifo(tmp_path, content: bytes, width: int):
    """The reader's outcome with the bytes arriving one write at a time."""
    source = tmp_path / "source.plt"
    source.write_bytes(content)
    if WINDOWS:
        fifo = rf"\\.\pipe\lumdex-seams-{os.getpid()}-{tmp_path.name}"
        feeder = subprocess.Popen(
            [sys.executable, "-c", PIPE_FEEDER, fifo, str(source)],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
        )
        assert feeder.stdout.readline().strip() == b"ready"
    else:
        fifo = tmp_path / "fifo"
        os.mkfifo(fifo)
        feeder = subprocess.Popen(
            [sys.executable, "-c", FEEDER, str(fifo), str(source)], stdin=subprocess.DEVNULL
        )
    try:
        try:
            return FN(str(fifo), width)
        except BaseException as exc:  # noqa: BLE001 - NativePanic is a BaseException
            return type(exc).__name__, str(exc)
    finally:
        assert feeder.wait(timeout=60) == 0
        if feeder.stdout is not None:
            feeder.stdout.close()


FIFO_CASES = [
    "crlf-cr-at-8191",
    "char-U+3000-cut-1",
    "no-final-lf-end-8192",
    "field-straddles",
    "surrogate-cut-1",
    "field-end-inside-char",
]
if WINDOWS:
    # Each byte through a named pipe costs Wine about a millisecond: the end of the file at the
    # seam, and a failure that leaves the writer without its reader. The reader's handling of
    # short reads is the same code on every system.
    FIFO_CASES = ["no-final-lf-end-8192", "surrogate-cut-1"]


@pytest.mark.parametrize("name", FIFO_CASES)
def test_fifo_fed_a_byte_at_a_time_reads_like_the_file(tmp_path, write_plot, name):
    _, content, width, _ = next(c for c in GOOD + BAD if c[0] == name)
    try:
        plain = FN(write_plot(content), width)
    except BaseException as exc:  # noqa: BLE001
        plain = type(exc).__name__, str(exc)
    assert read_through_fifo(tmp_path, content, width) == plain
