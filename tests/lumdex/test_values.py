"""How one field's text becomes a binary32 value."""

import os
from fractions import Fraction

import lumdex
import pytest
from binary32 import bits_to_fraction, decimal_text, expected_bits, f32_bits
from hypothesis import example, given, note, settings
from hypothesis import strategies as st
from lumdex_calls import read_panic

FN = lumdex.native_read_zandro
# More examples on a slow run.
EXAMPLES = 10 if os.environ.get("LUMDEX_SLOW") == "1" else 1
EMPTY = "Could not parse line: ParseFloatError { kind: Empty }"
INVALID = "Could not parse line: ParseFloatError { kind: Invalid }"


def one_value_file(field_text: str, tail: str = "") -> bytes:
    """A one-parameter file with a single block whose value line is the field."""
    return ("VALUES 1\nX\n STEP 1\n" + field_text + tail + "\n").encode("utf-8")


def width_of(text: str) -> int:
    return len(text.encode("utf-8"))


def read_one(write_plot, field_text: str, tail: str = "") -> float:
    path = write_plot(one_value_file(field_text, tail))
    first, others = FN(path, width_of(field_text))
    assert others == [] and len(first) == 1 and type(first[0]) is float
    return first[0]


def fail_one(write_plot, field_text: str, tail: str = "") -> str:
    return read_panic(write_plot(one_value_file(field_text, tail)), width_of(field_text))


VALUE_TABLE = [
    ("1.", 0x3F800000),
    (".5", 0x3F000000),
    (".", "Invalid"),
    ("+", "Invalid"),
    ("-", "Invalid"),
    ("1e", "Invalid"),
    ("1e+", "Invalid"),
    ("1e-", "Invalid"),
    ("1E5", 0x47C35000),
    ("1e+05", 0x47C35000),
    ("1d5", "Invalid"),
    ("1.0D+01", "Invalid"),
    ("1.0+01", "Invalid"),
    ("+nan", 0x7FC00000),
    ("nan", 0x7FC00000),
    ("NaN", 0x7FC00000),
    ("-nan", 0xFFC00000),
    ("-NAN", 0xFFC00000),
    ("-inf", 0xFF800000),
    ("+inf", 0x7F800000),
    ("Infinity", 0x7F800000),
    ("INF", 0x7F800000),
    ("infinity", 0x7F800000),
    ("-iNfInItY", 0xFF800000),
    ("nan(123)", "Invalid"),
    ("infinite", "Invalid"),
    ("infinityy", "Invalid"),
    ("in", "Invalid"),
    ("+-inf", "Invalid"),
    ("1_000", "Invalid"),
    ("0x10", "Invalid"),
    ("1.5e-50", 0x00000000),
    ("-1.5e-50", 0x80000000),
    ("3.5e38", 0x7F800000),
    ("-3.5e38", 0xFF800000),
    ("1e-46", 0x00000000),
    ("1.4e-45", 0x00000001),
    ("3.4028235e38", 0x7F7FFFFF),
    ("3.40282357e38", 0x7F800000),
    ("1.17549435e-38", 0x00800000),
    ("-0", 0x80000000),
    ("-0.0e5", 0x80000000),
    ("+0", 0x00000000),
    ("0.1", 0x3DCCCCCD),
    ("16777217", 0x4B800000),
    ("16777219", 0x4B800002),
    ("16777217.000000000000000000000000001", 0x4B800001),
    ("1,5", "Invalid"),
    ("1 5", "Invalid"),
    ("1.5 2.5", "Invalid"),
    ("1.2.3", "Invalid"),
    ("1e5.0", "Invalid"),
    ("1e5e5", "Invalid"),
    ("e5", "Invalid"),
    (".e5", "Invalid"),
    ("--1", "Invalid"),
    ("+-1", "Invalid"),
    ("1-", "Invalid"),
    ("1e--5", "Invalid"),
    ("TIME", "Invalid"),
    ("1.0f", "Invalid"),
    ("\u0661", "Invalid"),  # Arabic-Indic digit one
    ("\uff11.5", "Invalid"),  # full-width digit one
    ("1\u00b2", "Invalid"),  # superscript two
    ("1\x00", "Invalid"),
    ("0000000000000000000000000000000012.5", 0x41480000),
    ("1e0000000000000000000000000000000001", 0x41200000),
    ("1e400", 0x7F800000),
    ("1e-400", 0x00000000),
    ("0e99999999999999999999", 0x00000000),
    ("1e99999999999999999999", 0x7F800000),
    ("-1e-99999999999999999999", 0x80000000),
    ("1" + "0" * 38, None),
    ("1" + "0" * 39, 0x7F800000),
]


@pytest.mark.parametrize("text,expected", VALUE_TABLE)
def test_value_text(write_plot, text, expected):
    padded = f"  {text} "
    if expected == "Invalid":
        assert fail_one(write_plot, padded) == INVALID
    else:
        if expected is None:
            expected = expected_bits(text)
        assert f32_bits(read_one(write_plot, padded)) == expected


def test_widened_exactly(write_plot):
    assert read_one(write_plot, " 0.1") == 0.10000000149011612


@pytest.mark.parametrize("text", ["", " ", " " * 15, "\t \u3000"])
def test_blank_field_is_empty(write_plot, text):
    # The empty field is the width-0 read of a line; the rest are blank fields.
    if text == "":
        assert read_panic(write_plot(one_value_file("1.0")), 0) == EMPTY
    else:
        assert fail_one(write_plot, text) == EMPTY


WHITE_SPACE = [
    "\t",
    "\x0b",
    "\x0c",
    "\r",
    " ",
    "\x85",
    "\xa0",
    "\u1680",
    *map(chr, range(0x2000, 0x200B)),
    "\u2028",
    "\u2029",
    "\u202f",
    "\u205f",
    "\u3000",
]
NOT_WHITE_SPACE = [
    "\x1c",
    "\x1d",
    "\x1e",
    "\x1f",
    "\u180e",
    "\u200b",
    "\u2060",
    "\ufeff",
    "\x00",
    "\x08",
    "\x7f",
    "_",
]


@pytest.mark.parametrize("ws", WHITE_SPACE, ids=lambda c: f"U+{ord(c):04X}")
def test_white_space_is_trimmed(write_plot, ws):
    # The "|" after the field keeps a trailing carriage return inside the line.
    assert read_one(write_plot, ws * 2 + "1.5" + ws, tail="|") == 1.5


@pytest.mark.parametrize("ch", NOT_WHITE_SPACE, ids=lambda c: f"U+{ord(c):04X}")
@pytest.mark.parametrize("where", ["before", "after"])
def test_other_characters_are_not_trimmed(write_plot, ch, where):
    text = ch + "1.5 " if where == "before" else " 1.5" + ch
    assert fail_one(write_plot, text, tail="|") == INVALID


def test_white_space_inside_a_number_stays(write_plot):
    assert fail_one(write_plot, " 1.\u00a05 ") == INVALID


def test_many_zeros_before_the_digit(write_plot):
    text = "0." + "0" * 70000 + "1e70001"
    assert f32_bits(read_one(write_plot, f" {text} ")) == 0x3F800000


def test_exponent_digits_are_never_dropped(write_plot):
    text = "0." + "0" * 999990 + "1e1000000"
    assert read_one(write_plot, f" {text} ") == 1e9


def decimal_below(value: Fraction, k: int) -> str:
    """Exact decimal text of value - 10^-k (k past value's last digit)."""
    whole, frac = divmod((value - Fraction(1, 10**k)) * 10**k, 10**k)
    assert whole.denominator == 1
    return f"{whole}.{str(frac).rjust(k, '0')}"


def midpoint(bits: int) -> Fraction:
    return (bits_to_fraction(bits) + bits_to_fraction(bits + 1)) / 2


@pytest.mark.parametrize(
    "text,bits",
    [
        (decimal_text(midpoint(0x3F800000)), 0x3F800000),  # tie: to even, down
        (decimal_text(midpoint(0x3F800000)).ljust(999, "0") + "1", 0x3F800001),
        (decimal_text(midpoint(0x3F800001)), 0x3F800002),  # tie: to even, up
        (decimal_below(midpoint(0x3F800001), 1000), 0x3F800001),
    ],
)
def test_deciding_digit_far_beyond_768_digits(write_plot, text, bits):
    assert expected_bits(text) == bits  # the oracle agrees with the table
    assert f32_bits(read_one(write_plot, f" {text} ")) == bits


@pytest.mark.parametrize(
    "text,bits",
    [
        # Around the overflow threshold 2^128 - 2^103.
        ("340282356779733661637539395458142568447", 0x7F7FFFFF),
        ("340282356779733661637539395458142568448", 0x7F800000),
        ("340282356779733661637539395458142568447.999999999999999999999", 0x7F7FFFFF),
        # Around 2^-150, the tie that goes to zero.
        (decimal_text(Fraction(1, 2**150)), 0x00000000),
        (decimal_text(Fraction(1, 2**150)) + "000000000000000000000000000001", 0x00000001),
        ("-" + decimal_text(Fraction(1, 2**150)) + "1", 0x80000001),
        (decimal_text(Fraction(3, 2**150)), 0x00000002),  # 1.5 units: tie to even 2
        (decimal_text(Fraction(5, 2**150)), 0x00000002),  # 2.5 units: tie to even 2
    ],
)
def test_rounding_edges(write_plot, text, bits):
    assert expected_bits(text) == bits  # the oracle agrees with the table
    assert f32_bits(read_one(write_plot, f" {text} ")) == bits


# --------------------------------------------------------------------------
# Random texts against the exact oracle


@st.composite
def decimal_texts(draw):
    n = draw(st.integers(1, 2000)) if draw(st.integers(0, 9)) == 0 else draw(st.integers(1, 100))
    digits = draw(st.text("0123456789", min_size=n, max_size=n))
    if draw(st.booleans()):
        digits = "0" * draw(st.integers(0, 60)) + digits
    point = draw(st.one_of(st.none(), st.integers(0, len(digits))))
    mant = digits if point is None else digits[:point] + "." + digits[point:]
    int_digits = len(digits) if point is None else point
    kind = draw(st.sampled_from(["none", "small", "edge", "wide", "huge"]))
    if kind == "none":
        exp_text = ""
    else:
        if kind == "small":
            exp = draw(st.integers(-60, 60))
        elif kind == "edge":
            # Put the leading digit near 1e38 or 1e-45.
            target = draw(st.sampled_from([37, 38, 39, -44, -45, -46, -47, -38, -37]))
            lead = len(digits) - len(digits.lstrip("0"))
            exp = target - (int_digits - lead) + 1 + draw(st.integers(-1, 1))
        elif kind == "wide":
            exp = draw(st.integers(-2000, 2000))
        else:
            exp = draw(st.integers(-(10**25), 10**25))
        marker = draw(st.sampled_from("eE"))
        sign = "-" if exp < 0 else draw(st.sampled_from(["", "+"]))
        zeros = "0" * draw(st.integers(0, 3))
        exp_text = f"{marker}{sign}{zeros}{abs(exp)}"
    sign = draw(st.sampled_from(["", "", "-", "+"]))
    return sign + mant + exp_text


@st.composite
def near_ties(draw):
    """Texts at, just above and just below the midpoint of two neighbours."""
    bits = draw(st.integers(0, 0x7F7FFFFE))
    mid = (bits_to_fraction(bits) + bits_to_fraction(bits + 1)) / 2
    text = decimal_text(mid)
    if "." not in text:
        text += "."
    side = draw(st.sampled_from(["tie", "above", "below"]))
    if side == "above":
        text += "0" * draw(st.integers(0, 900)) + "1"
    elif side == "below":
        # Subtract 10^-k for a k past the last digit.
        k = len(text.split(".")[1]) + draw(st.integers(1, 900))
        low = mid - Fraction(1, 10**k)
        whole, frac = divmod(low.numerator * 10**k // low.denominator, 10**k)
        text = f"{whole}.{str(frac).rjust(k, '0')}"
    return draw(st.sampled_from(["", "-"])) + text


def _check_text(write_plot, text):
    note(f"text={text!r}")
    want = expected_bits(text)
    got = f32_bits(read_one(write_plot, f" {text} "))
    assert got == want, f"{text!r}: got {got:#010x}, want {want:#010x}"


@settings(max_examples=300 * EXAMPLES)
@given(text=decimal_texts())
@example(text="1e38")
def test_random_decimal_texts(write_plot, text):
    _check_text(write_plot, text)


@settings(max_examples=200 * EXAMPLES)
@given(text=near_ties())
def test_texts_near_ties(write_plot, text):
    _check_text(write_plot, text)
