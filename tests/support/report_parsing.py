"""Reading failure reports back out of a child's standard error."""

from __future__ import annotations

import json
import re

from system_errors import PATH_NOT_FOUND, os_error

NOTE = b"note: run with `LUMDEX_BACKTRACE=1` to display a backtrace\n"
BRIEF_END = (
    b"note: some frames are omitted; run with `LUMDEX_BACKTRACE=full` for a verbose backtrace.\n"
)
HEAD = re.compile(rb"\nthread '<unnamed>' \((\d+)\) panicked at (src/[\w./-]+):(\d+):(\d+):\n")
BRIEF = re.compile(rb"stack backtrace:\n(?: {2,3}\d+: [^\n]+\n)*" + re.escape(BRIEF_END))
FULL = re.compile(
    rb"stack backtrace:\n(?: {2,3}\d+: 0x[0-9a-f]+ - [^\n]+\n {13}at [^\n]+ \+ 0x[0-9a-f]+\n)+"
)
MISSING = "/nonexistent-lumdex-dir/plot.dat"
NOT_FOUND = "Plot file not found!: " + os_error(PATH_NOT_FOUND, "NotFound")

# A child that records the messages of its failing calls and prints them, with its thread id,
# as the last line of stdout.
CHILD = """
    import json, os, sys, threading, lumdex
    messages = []
    def fail(path, width):
        try:
            lumdex.native_read_zandro(path, width)
        except BaseException as e:
            assert type(e).__name__ == "NativePanic", repr(e)
            messages.append(e.args[0])
    def done(**extra):
        print(json.dumps({"tid": threading.get_native_id(), "messages": messages, **extra}))
"""


def child_result(out: bytes) -> dict:
    return json.loads(out.decode().splitlines()[-1])


def split_reports(
    err: bytes, messages: list[str], tid: int | None = None
) -> list[tuple[bytes, bytes]]:
    """Match `err` as exactly one report per message, in order; return each
    report's (location, tail), the tail being what follows the message line."""
    found = []
    pos = 0
    for message in messages:
        m = HEAD.match(err, pos)
        assert m, err[pos : pos + 400]
        if tid is not None:
            assert int(m.group(1)) == tid
        body = message.encode() + b"\n"
        assert err[m.end() : m.end() + len(body)] == body, err[m.end() : m.end() + 400]
        pos = m.end() + len(body)
        nxt = err.find(b"\nthread '<unnamed>' (", pos)
        end = len(err) if nxt < 0 else nxt
        found.append((m.group(2) + b":" + m.group(3) + b":" + m.group(4), err[pos:end]))
        pos = end
    assert pos == len(err), err[pos : pos + 400]
    return found


def tail_kind(tail: bytes) -> str:
    """'note', 'none', 'brief' or 'full' for a whole tail, else fails."""
    if tail == NOTE:
        return "note"
    if tail == b"":
        return "none"
    if BRIEF.fullmatch(tail):
        return "brief"
    assert FULL.fullmatch(tail), tail[:600]
    return "full"


def brief_names(tail: bytes) -> list[str]:
    """The function names of a brief backtrace, innermost first."""
    lines = tail.decode().splitlines()[1:-1]
    return [line.split(": ", 1)[1] for line in lines]
