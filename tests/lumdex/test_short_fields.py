"""Fields in the layouts that are read without the general rounding, and lines
that skip their own UTF-8 check: the results must be the general ones."""

import random
from fractions import Fraction

import lumdex
import pytest
from binary32 import bits_to_fraction, expected_bits, f32_bits
from lumdex_calls import read_panic
from plot_files import plot_text

FN = lumdex.native_read_zandro
INVALID = "Could not parse line: ParseFloatError { kind: Invalid }"
BAD_UTF8 = (
    "Failed to read line!: Error { kind: InvalidData, "
    'message: "stream did not contain valid UTF-8" }'
)


def read_texts(write_plot, texts, width, n_params=10):
    """Reads `texts` as the fields of consecutive blocks; returns their bits in order."""
    texts = texts + [texts[0]] * (-len(texts) % n_params)
    blocks = [texts[i : i + n_params] for i in range(0, len(texts), n_params)]
    first, others = FN(write_plot(plot_text(blocks, width)), width)
    columns = [first, *others]
    return [f32_bits(columns[i % n_params][i // n_params]) for i in range(len(texts))]


def check_texts(write_plot, texts, width):
    got = read_texts(write_plot, texts, width)
    wrong = [
        (t, f"{g:#010x}", f"{expected_bits(t.strip()):#010x}")
        for t, g in zip(texts, got)
        if g != expected_bits(t.strip())
    ]
    assert not wrong, wrong[:10]


def layout_text(rng, width, largest=99):
    """A field in the plot files' layout: sign or blank, d.ddd...E+dd, the exponent at most
    `largest` (30 keeps every value in the binary32 range)."""
    digits = "".join(rng.choice("0123456789") for _ in range(width - 6))
    lead = rng.choice(" -+") if rng.random() < 0.9 else " "
    marker = rng.choice("Ee")
    exponent = rng.randrange(largest + 1)
    return f"{lead}{digits[0]}.{digits[1:]}{marker}{rng.choice('+-')}{exponent:02d}"


@pytest.mark.parametrize("width", [12, 13, 14, 15])
def test_plot_layout_fields(write_plot, width):
    rng = random.Random(width)
    # Lines whose fields all lie in the binary32 range, and lines with some beyond it.
    texts = [layout_text(rng, width, largest) for largest in (30, 99) for _ in range(3000)]
    texts += [f" {'0' * 1}.{'0' * (width - 7)}E+00", f"-0.{'0' * (width - 7)}E-99"]
    check_texts(write_plot, texts, width)


def is_midpoint(value: Fraction) -> bool:
    """True when the value lies exactly halfway between two normal binary32 values."""
    k = value.numerator.bit_length() - value.denominator.bit_length()
    if value < Fraction(2) ** k:
        k -= 1
    halves = value * 2 / Fraction(2) ** (k - 23)
    return k >= -126 and halves.denominator == 1 and halves.numerator % 2 == 1


def ties(significant, count, rng):
    """(digits, exponent) of decimals with `significant` digits that are exact
    midpoints, with their neighbours in the last digit: integers and a few
    fractions (where a power of five divides the digits)."""
    found = []
    while len(found) < 3 * count:
        m = rng.randrange(10 ** (significant - 1), 10**significant)
        for z in range(-2, 25):
            if is_midpoint(Fraction(m) * Fraction(10) ** z):
                for neighbour in (m, m - 1, m + 1):
                    found.append((str(neighbour), z + significant - 1))
    return found


@pytest.mark.parametrize("width", [12, 15])
def test_ties_and_their_neighbours(write_plot, width):
    significant = width - 6
    rng = random.Random(100 + width)
    texts = []
    for digits, exponent in ties(significant, 300, rng):
        sign = rng.choice(" -")
        texts.append(f"{sign}{digits[0]}.{digits[1:]}E{exponent:+03d}")
    check_texts(write_plot, texts, width)


def digits_near_midpoints(significant, count, rng):
    """(digits, exponent) of the decimals with `significant` digits just below and
    just above random binary32 midpoints: next to a midpoint, the double product
    can fall on either side of it."""
    found = []
    for _ in range(count):
        bits = rng.randrange(0x00800000, 0x7F7FFFFF)
        mid = (bits_to_fraction(bits) + bits_to_fraction(bits + 1)) / 2
        exponent = len(str(int(mid))) - 1 if mid >= 1 else -len(str(int(1 / mid)))
        while Fraction(10) ** exponent > mid:
            exponent -= 1
        while Fraction(10) ** (exponent + 1) <= mid:
            exponent += 1
        scaled = mid / Fraction(10) ** (exponent - significant + 1)
        low = scaled.numerator // scaled.denominator
        for m in (low, low + 1):
            if len(str(m)) == significant:
                found.append((str(m), exponent))
    return found


@pytest.mark.parametrize("width", [12, 15])
def test_layout_next_to_midpoints(write_plot, width):
    rng = random.Random(300 + width)
    texts = [
        f"{rng.choice(' -')}{d[0]}.{d[1:]}E{e:+03d}"
        for d, e in digits_near_midpoints(width - 6, 1500, rng)
        if -99 <= e <= 99
    ]
    check_texts(write_plot, texts, width)


def test_other_shapes_next_to_midpoints(write_plot):
    # 15 digits, 7 before the point and 8 after it: the longest the other short way takes.
    rng = random.Random(400)
    texts = [f"{d[:7]}.{d[7:]}e{e - 6}".rjust(24) for d, e in digits_near_midpoints(15, 1500, rng)]
    check_texts(write_plot, texts, 24)


@pytest.mark.parametrize(
    "width,texts",
    [
        (
            12,
            [
                " 3.40282E+38",
                " 3.40283E+38",
                "-3.40282E+38",
                " 1.17549E-38",
                " 1.17550E-38",
                " 1.17548E-38",
                " 1.40130E-45",
                " 7.00649E-46",
                " 7.00650E-46",
                " 1.00000E-99",
                " 9.99999E+99",
                "-9.99999E-99",
                " 1.67772E+07",
                " 6.71089E+07",
                " 1.00000E+00",
            ],
        ),
        (
            15,
            [
                " 3.40282347E+38",
                " 3.40282357E+38",
                " 3.40282356E+38",
                " 1.17549435E-38",
                " 1.17549421E-38",
                " 1.40129846E-45",
                " 1.67772170E+07",
                "-1.67772190E+07",
                " 4.19430425E+06",
                " 9.99999999E+99",
                " 1.00000000E-99",
            ],
        ),
    ],
)
def test_range_edges(write_plot, width, texts):
    check_texts(write_plot, texts, width)


def plain_text(rng, width):
    """A decimal of another shape, padded with blanks on both sides to `width`."""
    while True:
        int_part = "".join(rng.choice("0123456789") for _ in range(rng.randrange(0, 9)))
        frac = "".join(rng.choice("0123456789") for _ in range(rng.randrange(0, 10)))
        if not int_part and not frac:
            continue
        text = rng.choice(["", "-", "+"]) + int_part
        if frac or rng.random() < 0.3:
            text += "." + frac
        if rng.random() < 0.6:
            e = rng.choice(["0", "7", "38", "045", "1234", "00012", "-5", "+12", "-40"])
            text += rng.choice("eE") + e
        if len(text) <= width:
            left = rng.randrange(width - len(text) + 1)
            return " " * left + text + " " * (width - len(text) - left)


@pytest.mark.parametrize("width", [8, 11, 16, 21])
def test_other_decimal_shapes(write_plot, width):
    rng = random.Random(200 + width)
    check_texts(write_plot, [plain_text(rng, width) for _ in range(2000)], width)


@pytest.mark.parametrize(
    "text",
    [
        " 1.00000Q+05",
        " 1.00000E*05",
        " 1.00000E+0x",
        " 1.0000xE+05",
        " 1,00000E+05",
        "*1.00000E+05",
        " 1.00000D+05",
        " 1.0000 E+05",
        "  1.00000E+5",
        "1.000000E+05",
    ],
)
def test_near_layout_texts_take_the_general_way(write_plot, text):
    content = "H 1\nP\n STEP\n" + text + "\n"
    try:
        want = expected_bits(text.strip())
    except AssertionError:  # outside the grammar
        assert read_panic(write_plot(content), 12) == INVALID
    else:
        first, _ = FN(write_plot(content), 12)
        assert f32_bits(first[0]) == want


# Bytes that share a nibble with a byte the layout allows somewhere, or are allowed elsewhere.
NEAR_BYTES = " +-.Ee059/:;=>@`%U\x7f"


@pytest.mark.parametrize("width", [12, 15])
@pytest.mark.parametrize("field", [0, 3, 9])
def test_one_changed_byte_in_a_layout_line(write_plot, width, field):
    """Every byte of one field of a ten-field line replaced in turn: the line-wide check must
    take what the general way reads and refuse the rest."""
    rng = random.Random(500 + width)
    line = [layout_text(rng, width, largest=30) for _ in range(10)]
    readable, unreadable = [], []
    for at in range(width):
        for byte in NEAR_BYTES:
            text = line[field][:at] + byte + line[field][at + 1 :]
            try:
                expected_bits(text.strip())
            except AssertionError:  # outside the grammar
                unreadable.append(text)
            else:
                readable.append(text)
    blocks = [line[:field] + [t] + line[field + 1 :] for t in readable]
    first, others = FN(write_plot(plot_text(blocks, width)), width)
    column = [first, *others][field]
    assert [f32_bits(v) for v in column] == [expected_bits(t.strip()) for t in readable]
    for text in unreadable:
        blocks = [line, line[:field] + [text] + line[field + 1 :]]
        assert read_panic(write_plot(plot_text(blocks, width)), width) == INVALID, text


LINES = 1500
HEADER = b"H 1\nP\n"
BLOCK = b" STEP\n 1.50000E+00\n"


def lines_file(at, extra, header=HEADER):
    """One-field blocks; value line `at` ends in `extra` (after its field)."""
    blocks = [BLOCK] * LINES
    blocks[at] = BLOCK[:-1] + extra + b"\n"
    return header + b"".join(blocks)


def straddling(count=3):
    """Value lines that span a refill of the 8192-byte buffer."""
    starts = [len(HEADER) + len(BLOCK) * i + 6 for i in range(LINES)]
    return [i for i, s in enumerate(starts) if s // 8192 != (s + 12) // 8192][:count]


@pytest.mark.parametrize(
    "extra", [b"  \xff", b"\r\xff", b"\r\r\xff"], ids=["blanks", "cr", "cr-cr"]
)
@pytest.mark.parametrize("bad_at", [0, 7, 300, 454, 455, *straddling(), 1499])
def test_bad_utf8_after_plain_lines(write_plot, bad_at, extra):
    path = write_plot(lines_file(bad_at, extra))
    assert read_panic(path, 12) == BAD_UTF8


@pytest.mark.parametrize("bad_at", [0, 300, *straddling(), 1499])
def test_bad_utf8_after_other_non_ascii_in_the_buffer(write_plot, bad_at):
    # A valid character in the header line, earlier in the same buffer.
    path = write_plot(lines_file(bad_at, b" \xc3", header="Hé 1\nP\n".encode()))
    assert read_panic(path, 12) == BAD_UTF8


@pytest.mark.parametrize("at", [0, 300, *straddling(), 1499])
def test_non_ascii_lines_between_plain_ones(write_plot, at):
    data = lines_file(at, " é😀".encode())
    first, others = FN(write_plot(data), 12)
    assert others == [] and len(first) == LINES and set(first) == {1.5}
    # A character cut by a field end is found on such a line too.
    content = data.replace(b" 1.50000E+00 \xc3\xa9", b" 1.50000E+0\xc3\xa9 ", 1)
    assert read_panic(write_plot(content), 12).startswith(
        "byte index 12 is not a char boundary; it is inside 'é' (bytes 11..13)"
    )
