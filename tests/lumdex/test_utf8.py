"""The classic UTF-8 stress cases through the public call, wherever a line
stands: every line is checked, also one whose content is never used. The
exhaustive comparison with a reference decoder is tests/native/check_text."""

from __future__ import annotations

import lumdex
import pytest
from lumdex_calls import read_panic
from plot_files import field

BAD_UTF8 = (
    "Failed to read line!: Error { kind: InvalidData, "
    'message: "stream did not contain valid UTF-8" }'
)

WELL_FORMED = {
    "NUL": b"\x00",
    "U+007F": b"\x7f",
    "U+0080": b"\xc2\x80",
    "U+07FF": b"\xdf\xbf",
    "U+0800": b"\xe0\xa0\x80",
    "U+D7FF": b"\xed\x9f\xbf",
    "U+E000": b"\xee\x80\x80",
    "U+FEFF": b"\xef\xbb\xbf",
    "U+FFFD": b"\xef\xbf\xbd",
    "U+FFFE": b"\xef\xbf\xbe",
    "U+FFFF": b"\xef\xbf\xbf",
    "U+10000": b"\xf0\x90\x80\x80",
    "U+10FFFF": b"\xf4\x8f\xbf\xbf",
    "greek": "κόσμε".encode(),
}

ILL_FORMED = {
    "continuation 80": b"\x80",
    "continuation BF": b"\xbf",
    "continuations 80 BF 80": b"\x80\xbf\x80",
    "all 64 continuations": bytes(range(0x80, 0xC0)),
    "lone C0 then space": b"\xc0 ",
    "lone DF then space": b"\xdf ",
    "lone E0 then space": b"\xe0 ",
    "lone F0 then space": b"\xf0 ",
    "lone F8 then space": b"\xf8 ",
    "lone FC then space": b"\xfc ",
    "2 of 2 missing 1": b"\xc2",
    "3 of 3 missing 1": b"\xe0\xa0",
    "3 of 3 missing 2": b"\xe2",
    "4 of 4 missing 1": b"\xf0\x90\x80",
    "4 of 4 missing 1, highest": b"\xf4\x8f\xbf",
    "incomplete ones in a row": b"\xc2\xe0\xa0\xf0\x90\x80\xdf",
    "FE": b"\xfe",
    "FF": b"\xff",
    "FE FE FF FF": b"\xfe\xfe\xff\xff",
    "overlong /, 2 bytes": b"\xc0\xaf",
    "overlong /, 3 bytes": b"\xe0\x80\xaf",
    "overlong /, 4 bytes": b"\xf0\x80\x80\xaf",
    "overlong /, 5 bytes": b"\xf8\x80\x80\x80\xaf",
    "overlong /, 6 bytes": b"\xfc\x80\x80\x80\x80\xaf",
    "largest overlong, 2 bytes": b"\xc1\xbf",
    "largest overlong, 3 bytes": b"\xe0\x9f\xbf",
    "largest overlong, 4 bytes": b"\xf0\x8f\xbf\xbf",
    "overlong NUL, 2 bytes": b"\xc0\x80",
    "overlong NUL, 3 bytes": b"\xe0\x80\x80",
    "surrogate D800": b"\xed\xa0\x80",
    "surrogate DB7F": b"\xed\xad\xbf",
    "surrogate DB80": b"\xed\xae\x80",
    "surrogate DBFF": b"\xed\xaf\xbf",
    "surrogate DC00": b"\xed\xb0\x80",
    "surrogate DFFF": b"\xed\xbf\xbf",
    "surrogate pair as two": b"\xed\xa0\x80\xed\xb0\x80",
    "U+110000": b"\xf4\x90\x80\x80",
    "F5 lead": b"\xf5\x80\x80\x80",
    "F7 BF BF BF": b"\xf7\xbf\xbf\xbf",
    "valid then cut": "é".encode() + b"\xe2\x82",
}

# Where the bytes stand: a parameter line (never used), a block head line (never used), and
# behind the field of the file's last line, which has no line feed.
PLACES = {
    "parameter line": lambda s: b"H 1\nNAME" + s + b"\nS\n" + field("1.0", 12).encode() + b"\n",
    "block head line": lambda s: b"H 1\nNAME\nS" + s + b"\n" + field("1.0", 12).encode() + b"\n",
    "end of last line": lambda s: b"H 1\nNAME\nS\n" + field("1.0", 12).encode() + s,
}


def python_accepts(data: bytes) -> bool:
    try:
        data.decode("utf-8", errors="strict")
    except UnicodeDecodeError:
        return False
    return True


@pytest.mark.parametrize("place", PLACES)
@pytest.mark.parametrize("data", WELL_FORMED.values(), ids=WELL_FORMED)
def test_well_formed(write_plot, place, data):
    assert python_accepts(data)
    assert lumdex.native_read_zandro(write_plot(PLACES[place](data)), 12) == ([1.0], [])


@pytest.mark.parametrize("place", PLACES)
@pytest.mark.parametrize("data", ILL_FORMED.values(), ids=ILL_FORMED)
def test_ill_formed(write_plot, place, data):
    assert not python_accepts(data)
    assert read_panic(write_plot(PLACES[place](data)), 12) == BAD_UTF8
