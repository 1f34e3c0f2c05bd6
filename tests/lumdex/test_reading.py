"""Plot files that read: layout, line ends, counts, long lines."""

import random

import lumdex
import pytest
from binary32 import expected_bits, f32_bits
from lumdex_calls import check_result_shape
from plot_files import e_format, field, plot_text

FN = lumdex.native_read_zandro


def random_blocks(n_params: int, n_steps: int, width: int, seed: int) -> list[list[str]]:
    rng = random.Random(seed)
    blocks = []
    for step in range(n_steps):
        values = [e_format(step * 0.01, width)]
        for _ in range(n_params - 1):
            x = rng.choice([0.0, rng.uniform(-1, 1) * 10 ** rng.uniform(-30, 30)])
            values.append(e_format(x, width))
        blocks.append(values)
    return blocks


def bits_of(result):
    first, others = result
    return [f32_bits(v) for v in first], [[f32_bits(v) for v in col] for col in others]


def expected(blocks, n_params=None):
    """Column bits that the field texts of `blocks` must give."""
    if n_params is None:
        n_params = len(blocks[0])
    cols = [[expected_bits(b[i].strip()) for b in blocks] for i in range(n_params)]
    return cols[0], cols[1:]


@pytest.mark.smoke
@pytest.mark.parametrize("width", [12, 15])
@pytest.mark.parametrize("eol", ["\n", "\r\n"], ids=["lf", "crlf"])
@pytest.mark.parametrize("n_params", [1, 2, 10, 11, 35])
def test_plot_file(write_plot, width, eol, n_params):
    blocks = random_blocks(n_params, 4, width, seed=n_params * width)
    path = write_plot(plot_text(blocks, width, eol=eol))
    result = FN(path, width)
    check_result_shape(result, n_params, 4)
    assert bits_of(result) == expected(blocks)


@pytest.mark.parametrize("eol", ["\n", "\r\n"], ids=["lf", "crlf"])
def test_many_blocks_across_buffer_refills(write_plot, eol):
    blocks = random_blocks(13, 700, 15, seed=7)
    path = write_plot(plot_text(blocks, 15, eol=eol))
    result = FN(path, 15)
    check_result_shape(result, 13, 700)
    assert bits_of(result) == expected(blocks)


@pytest.mark.parametrize("n_params", [1, 2, 3, 11])
def test_no_timesteps(write_plot, n_params):
    path = write_plot(plot_text([], 12, n_params=n_params))
    result = FN(path, 12)
    assert result == ([], [[] for _ in range(n_params - 1)])
    check_result_shape(result, n_params, 0)
    others = result[1]
    assert len({id(col) for col in others}) == len(others)


@pytest.mark.parametrize("final_eol", [True, False])
@pytest.mark.parametrize("eol", ["\n", "\r\n"], ids=["lf", "crlf"])
def test_last_line_without_line_feed(write_plot, eol, final_eol):
    blocks = random_blocks(3, 2, 12, seed=1)
    path = write_plot(plot_text(blocks, 12, eol=eol, final_eol=final_eol))
    assert bits_of(FN(path, 12)) == expected(blocks)


def test_empty_head_and_parameter_lines(write_plot):
    blocks = [["1.0", "2.0"], ["3.0", "4.0"]]
    text = plot_text(blocks, 12, names=["", ""], head="")
    assert text.startswith("  ZANDRO PLOT FILE   2\n\n\n\n")
    assert FN(write_plot(text), 12) == ([1.0, 3.0], [[2.0, 4.0]])


def test_head_line_is_never_parsed(write_plot):
    text = "H 1\nP\n1 2 3 not é a \x00 number\t\r\n         1.0\n\x1c\n         2.0\n"
    assert FN(write_plot(text), 12) == ([1.0, 2.0], [])


def test_fields_of_a_full_width_touch(write_plot):
    # Negative values fill a 12-byte field to its first byte.
    line = "-1.00000E+00 2.50000E-01-3.00000E+02"
    assert FN(write_plot(f"H 3\nA\nB\nC\n\n{line}\n"), 12) == ([-1.0], [[0.25], [-300.0]])


@pytest.mark.parametrize(
    "tail",
    [
        "x" * 9000,  # a value line longer than the buffer
        "   9.99999E+99   8.88888E+88",  # fields beyond the ones the block needs
        "é😀\u3000 words",  # characters right after the last field
        "\r",  # a carriage return that ends no line
        "\r\r",
        "\rx",
    ],
)
def test_bytes_after_the_last_field_are_ignored(write_plot, tail):
    line = field("1.5", 12) + field("-2.5", 12) + tail
    assert FN(write_plot(f"H 2\nA\nB\n\n{line}\n"), 12) == ([1.5], [[-2.5]])


def test_only_remaining_fields_are_read_on_the_last_value_line(write_plot):
    # 12 parameters: the second value line supplies 2 fields; then garbage.
    vals = [f"{i}.5" for i in range(12)]
    lines = (
        "".join(field(v, 12) for v in vals[:10]),
        "".join(field(v, 12) for v in vals[10:]) + "garbage",
    )
    text = "H 12\n" + "P\n" * 12 + "\n" + "\n".join(lines) + "\n"
    first, others = FN(write_plot(text), 12)
    assert first == [0.5] and others == [[i + 0.5] for i in range(1, 12)]


def test_wide_value_line(write_plot):
    width = 1000
    vals = [f"{i}.25" for i in range(10)]
    line = "".join(field(v, width) for v in vals)
    assert len(line) > 8192
    first, others = FN(write_plot(f"H 10\n{'P' * 5}\n" + "P\n" * 9 + f"\n{line}\n\n{line}"), width)
    assert first == [0.25, 0.25] and others == [[i + 0.25] * 2 for i in range(1, 10)]


def test_long_header_and_parameter_lines(write_plot):
    header = "T" * 20000 + " 2"
    names = ["N" * 30000, "é" * 15000]
    text = plot_text([["1.0", "2.0"]], 12, header=header, names=names)
    assert FN(write_plot(text), 12) == ([1.0], [[2.0]])


@pytest.mark.parametrize("char", ["é", "€", "😀"])
def test_character_split_by_a_buffer_refill(write_plot, char):
    # The character's bytes lie on both sides of byte 8192 of the file.
    prefix = "H 1\n"
    name = "a" * (8192 - len(prefix) - 1) + char
    assert len((prefix + name).encode()) > 8192
    assert FN(write_plot(f"{prefix}{name}\n\n         7.0\n"), 12) == ([7.0], [])


@pytest.mark.parametrize(
    "header,n_params",
    [
        ("TIME 3", 3),
        ("3", 3),
        ("  3  ", 3),
        ("\t3\t", 3),
        ("several words before\t 3 \x0b\x0c", 3),
        ("+3", 3),
        ("007", 7),
        ("0" * 19 + "7", 7),
        ("A\u3000B\u00a03\u2028", 3),
        ("x\u1680\u205f3\u202f", 3),
        ("TIME 2\r\r", 2),  # the carriage return left by "\r\r\n" is white space
        ("TIME\r2", 2),
        ("\ufeffTIME 2", 2),  # a byte-order mark before a word does no harm
        ("12 3", 3),  # only the last token counts
    ],
)
def test_header_count(write_plot, header, n_params):
    vals = [f"{i}.0" for i in range(n_params)]
    text = plot_text([vals], 12, header=header)
    first, others = FN(write_plot(text), 12)
    assert first == [0.0] and others == [[float(i)] for i in range(1, n_params)]


@pytest.mark.parametrize(
    "content,width,values",
    [
        # No line feed at the end: a carriage return stays in the line.
        (b"H 1\nX\n\n  1.5\r", 6, [1.5]),
        # Only one carriage return is removed before the line feed.
        (b"H 1\nX\n\n  1.5\r\r\n", 6, [1.5]),
        # A lone carriage return ends no line.
        (b"H 1\rX 1\nX\n\n  1.5\r  2.5\n", 6, [1.5]),
        # NUL bytes stay inside lines.
        (b"H\x00 1\nX\x00Y\n\x00\n  1.5\n", 5, [1.5]),
    ],
)
def test_line_end_details(write_plot, content, width, values):
    assert FN(write_plot(content), width) == (values, [])


def test_success_writes_nothing(write_plot, capfdbinary):
    path = write_plot(plot_text(random_blocks(3, 2, 12, seed=3), 12))
    capfdbinary.readouterr()
    FN(path, 12)
    assert capfdbinary.readouterr() == (b"", b"")
