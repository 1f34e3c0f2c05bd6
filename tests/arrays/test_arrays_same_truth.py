"""lumdex_arrays reads every file as lumdex.native_read_zandro does: the same values bit for
bit, the same failure message character for character, and with a selection the selected
columns of that result. Checked over the bundled samples, the fuzz corpus and generated files
(both widths, LF and CR LF, 1 to 1,000 parameters, damaged by one byte or cut short), with the
width given and told from the file; and read in 2, 3, 8 and 17 threads, as in one: the same
values, width and timesteps, or the same failure at the same line, timestep and parameter. A
file object of the same bytes reads as the path, through read, info and read_many alike."""

from __future__ import annotations

import io
import random
import struct
import subprocess
import sys
from pathlib import Path

import gen_plot
import lumdex
import lumdex_arrays
import plot_ref
import pytest

ROOT = Path(__file__).resolve().parents[2]


def native(path: str, width: int) -> list[bytes] | str:
    """Each column's binary32 bytes, or the NativePanic message."""
    try:
        first, others = lumdex.native_read_zandro(path, width)
    except BaseException as error:  # noqa: BLE001 - NativePanic derives from BaseException
        if type(error).__name__ != "NativePanic":
            raise
        return error.args[0]
    return [struct.pack(f"<{len(c)}f", *c) for c in (first, *others)]


def arrays(path: str, width: int | None, parameters=None) -> list[bytes] | str:
    try:
        plot = lumdex_arrays.read(path, width, parameters=parameters)
    except lumdex_arrays.PlotFileError as error:
        return error.message
    assert plot.n_parameters == len(plot.indices) and plot.width in (width, 12, 15, None)
    return [plot.column(i).tobytes() for i in range(plot.n_parameters)]


THREADS = (2, 3, 8, 17)


def outcome(path: str, width: int | None, threads: int, parameters=None) -> tuple:
    """What a read gives: the columns' bytes, width and timesteps, or the failure and its place."""
    try:
        plot = lumdex_arrays.read(path, width, parameters=parameters, threads=threads)
    except lumdex_arrays.PlotFileError as error:
        return error.message, error.line, error.timestep, error.parameter
    return (
        [plot.column(i).tobytes() for i in range(plot.n_parameters)],
        plot.width,
        plot.n_timesteps,
    )


def result_of(got: lumdex_arrays.Plot | Exception) -> tuple:
    """A Plot's values and what it says, or a failure and its place; the path aside."""
    if isinstance(got, lumdex_arrays.PlotFileError):
        return got.message, got.line, got.timestep, got.parameter
    assert isinstance(got, lumdex_arrays.Plot), got
    return (
        [got.column(i).tobytes() for i in range(got.n_parameters)],
        got.width,
        got.n_timesteps,
        got.header,
        got.labels,
        got.names,
        got.units,
        got.indices,
    )


def read_result(source, width: int | None) -> tuple:
    try:
        return result_of(lumdex_arrays.read(source, width, threads=1))
    except lumdex_arrays.PlotFileError as error:
        return result_of(error)


def info_result(source, width: int | None) -> tuple:
    try:
        info = lumdex_arrays.info(source, width)
    except lumdex_arrays.PlotFileError as error:
        return result_of(error)
    return info.header, info.labels, info.names, info.units, info.width, info.n_parameters


def check_file_objects(path: str, width: int) -> None:
    """A BytesIO of the file's bytes and the open file read as the path does."""
    data = Path(path).read_bytes()
    for given in (width, None):
        want, want_info = read_result(path, given), info_result(path, given)
        with open(path, "rb") as file:
            assert read_result(file, given) == want, f"open(), width {given}"
        assert read_result(io.BytesIO(data), given) == want, f"BytesIO, width {given}"
        with open(path, "rb") as file:
            assert info_result(file, given) == want_info, f"info of open(), width {given}"
        assert info_result(io.BytesIO(data), given) == want_info, f"info of BytesIO, {given}"
    want = read_result(path, width)
    with open(path, "rb") as file:
        got = lumdex_arrays.read_many([path, io.BytesIO(data), file], width, errors="return")
    assert [result_of(g) for g in got] == [want] * 3, "read_many"


def check_same_truth(path: str, width: int, rng: random.Random) -> None:
    want = native(path, width)
    assert arrays(path, width) == want
    subset = None
    if isinstance(want, list) and len(want) > 1:
        subset = rng.sample(range(len(want)), rng.randrange(1, len(want)))
        assert arrays(path, width, subset) == [want[i] for i in subset]
    elif isinstance(want, str):
        # A selection changes what is kept, not what is refused.
        assert arrays(path, width, [0]) == want
    check_told_width(path)
    check_file_objects(path, width)
    # In threads as in one: the width given at every count; told, and a selection, at one.
    one = outcome(path, width, 1)
    for threads in THREADS:
        assert outcome(path, width, threads) == one, f"{threads} threads"
    threads = rng.choice(THREADS)
    assert outcome(path, None, threads) == outcome(path, None, 1), f"{threads} threads, told"
    if subset is not None:
        threads = rng.choice(THREADS)
        assert outcome(path, width, threads, subset) == outcome(path, width, 1, subset), threads


def told_by_rule(path: str) -> int | None:
    """The width that line count + 3 tells, when the file has that line and it tells one."""
    try:
        count = lumdex_arrays.info(path).n_parameters
    except lumdex_arrays.PlotFileError:
        return None
    lines = Path(path).read_bytes().split(b"\n")
    if len(lines) < count + 3 or (len(lines) == count + 3 and lines[-1] == b""):
        return None
    length = len(lines[count + 2].removesuffix(b"\r"))
    fields = min(count, 10)
    return 12 if length == 12 * fields else 15 if length == 15 * fields else None


def check_told_width(path: str) -> None:
    """Read without a width: as with the width the first value line tells; refused as
    native_read_zandro refuses the file with that width, or for any width where the file
    fails before; or refused because that line tells no width."""
    told = told_by_rule(path)
    try:
        plot = lumdex_arrays.read(path)
    except lumdex_arrays.PlotFileError as error:
        if error.message.startswith("cannot tell the field width"):
            assert told is None
            count = lumdex_arrays.info(path).n_parameters
            line = Path(path).read_bytes().split(b"\n")[count + 2].removesuffix(b"\r")
            fields = min(count, 10)
            assert error.message == (
                f"cannot tell the field width: line {count + 3} is "
                f"{len(line)} bytes for {fields} fields; pass width="
            )
            assert (error.line, error.timestep, error.parameter) == (count + 3, 0, None)
        elif told is None:
            assert error.message == native(path, 12) == native(path, 15)
        else:
            assert error.message == native(path, told)
        return
    assert plot.width == told
    assert [plot.column(i).tobytes() for i in range(plot.n_parameters)] == native(path, told or 12)
    if told is None:
        assert plot.n_timesteps == 0


@pytest.mark.smoke
@pytest.mark.parametrize(
    "sample", sorted((ROOT / "examples" / "data").glob("*.plt")), ids=lambda p: p.name
)
def test_bundled_samples(sample):
    width = 15 if "15" in sample.stem else 12
    check_same_truth(str(sample), width, random.Random(sample.name))
    assert lumdex_arrays.read(sample).width == width


@pytest.fixture(scope="module")
def corpus(tmp_path_factory) -> Path:
    out = tmp_path_factory.mktemp("corpus")
    subprocess.run(
        [sys.executable, str(ROOT / "fuzz" / "make_corpus.py"), str(out)],
        check=True,
        capture_output=True,
    )
    return out / "fuzz_read_plot_file"


def test_fuzz_corpus(corpus, tmp_path):
    seeds = sorted(corpus.iterdir())
    assert len(seeds) > 200
    for seed in seeds:
        data = seed.read_bytes()
        # The fuzz target's input: a width byte, or 0xF0 and the width in 4 bytes; the file.
        if data[0] >= 0xF0:
            width, data = int.from_bytes(data[1:5], "little"), data[5:]
        else:
            width, data = data[0] & 0x3F, data[1:]
        path = tmp_path / "seed.plt"
        path.write_bytes(data)
        try:
            check_same_truth(str(path), width, random.Random(seed.name))
        except AssertionError as error:
            raise AssertionError(f"seed {seed.name}, width {width}") from error


def generated_case(seed: int) -> tuple[bytes, int]:
    """A generated file, damaged by one byte or cut short in two cases of three."""
    rng = random.Random(seed)
    params = rng.choice([1, 2, 9, 10, 11, 21, 40, 101, 1000])
    steps = rng.randrange(0, 3 if params >= 100 else 6)
    width = rng.choice([12, 15])
    data = bytearray(gen_plot.plot_bytes(params, steps, width, seed, crlf=rng.random() < 0.4))
    damage = rng.randrange(3)
    if damage == 1:
        at = rng.randrange(len(data))
        data[at] = rng.choice(b" \n\r.E+-0x\xff\xc3")
    elif damage == 2:
        del data[rng.randrange(len(data)) :]
    return bytes(data), width


@pytest.mark.parametrize("first_seed", range(0, 300, 60))
def test_generated_files(tmp_path, first_seed):
    path = tmp_path / "generated.plt"
    for seed in range(first_seed, first_seed + 60):
        data, width = generated_case(seed)
        path.write_bytes(data)
        try:
            check_same_truth(str(path), width, random.Random(seed))
        except AssertionError as error:
            raise AssertionError(f"seed {seed}: generated_case({seed}) differs") from error


def other_form(field: bytes) -> bytes:
    """The same decimal written outside the plot layout (lower-case exponent, no sign slot):
    the same binary32, which a block's whole-block way refuses."""
    text = field.decode().strip()
    mantissa, exponent = text.split("E")
    return f"{mantissa}e{int(exponent)}".rjust(len(field)).encode()


@pytest.mark.parametrize(
    ("params", "width", "crlf"), [(3, 12, False), (40, 15, True), (150, 12, False)]
)
def test_blocks_read_whole_and_line_by_line_among_each_other(tmp_path, params, width, crlf):
    # Whole blocks are converted a tile at a time and stored into the columns together; blocks
    # that way refuses, scattered among them (and the ones left to the line way after each),
    # must leave every value at its place. The strict reference reads the file before the
    # fields were rewritten.
    rng = random.Random(params)
    data = gen_plot.plot_bytes(params, 400, width, seed=params, crlf=crlf)
    _, first, others = plot_ref.parse_plot(data, width)
    end = b"\r\n" if crlf else b"\n"
    lines = data.split(end)
    value_lines = -(-params // 10)
    body = 1 + params
    for block in rng.sample(range(400), 60):
        line = body + block * (1 + value_lines) + 1 + rng.randrange(value_lines)
        fields = len(lines[line]) // width
        k = rng.randrange(fields)
        field = lines[line][k * width : (k + 1) * width]
        lines[line] = lines[line][: k * width] + other_form(field) + lines[line][(k + 1) * width :]
    path = tmp_path / "mixed.plt"
    path.write_bytes(end.join(lines))
    expected = [struct.pack(f"<{len(c)}f", *c) for c in (first, *others)]
    assert native(str(path), width) == expected
    for threads in (1, 4):
        assert outcome(str(path), width, threads)[0] == expected, threads
