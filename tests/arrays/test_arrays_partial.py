"""partial=True: a file damaged or cut inside a timestep block gives the blocks before it, bit
for bit those of a full read of the sound part, with the full read's failure beside them."""

from __future__ import annotations

import io
import pickle

import lumdex_arrays
import numpy as np
import pytest
from plot_files import plot_text

# 11 parameters: two value lines a block, the second with one field; values tell their block.
BLOCKS = [[f"{b}.{p:02d}" for p in range(11)] for b in range(5)]
WHOLE = plot_text(BLOCKS, 12)
HEAD_LINES = 12  # header and parameter lines
LINES = WHOLE.splitlines(keepends=True)


def cut_at(line: int, keep: int | None = None) -> str:
    """The file up to (not with) 1-based `line`, then `keep` bytes of that line."""
    text = "".join(LINES[: line - 1])
    return text + (LINES[line - 1][:keep] if keep is not None else "")


def in_block(b: int, k: int) -> int:
    """The 1-based line number of line k (0: the head line) of block b."""
    return HEAD_LINES + 1 + 3 * b + k


# (content, blocks kept)
DAMAGED = {
    "cut after a head line": (cut_at(in_block(3, 1)), 3),
    "cut inside a value line": (cut_at(in_block(3, 1), 30), 3),
    "cut inside the last line's field": (cut_at(in_block(4, 2), 5), 4),
    "trailing empty line": (WHOLE + "\n", 5),
    "bad number in the second line": (WHOLE.replace(" 2.10\n", "  x.y\n"), 2),
    "bad number in block 0": (WHOLE.replace("0.03", "0,03"), 0),
    "line not UTF-8": (
        WHOLE.replace(" STEP 1", " STEP \udcff").encode("utf-8", "surrogateescape"),
        1,
    ),
}


def failure_of_full_read(source) -> lumdex_arrays.PlotFileError:
    with pytest.raises(lumdex_arrays.PlotFileError) as caught:
        lumdex_arrays.read(source, 12)
    return caught.value


def error_fields(error: lumdex_arrays.PlotFileError) -> dict:
    return {**error.__dict__, "type": type(error)}


def sound_part(kept: int, parameters=None) -> lumdex_arrays.Plot:
    text = plot_text(BLOCKS[:kept], 12, n_params=11)
    return lumdex_arrays.read(io.BytesIO(text.encode()), 12, parameters=parameters)


@pytest.mark.parametrize("content, kept", DAMAGED.values(), ids=DAMAGED.keys())
@pytest.mark.parametrize("parameters", [None, [10, 0, 3]], ids=["all", "selection"])
def test_partial_keeps_the_blocks_before_the_failure(write_plot, content, kept, parameters):
    path = write_plot(content)
    expected = failure_of_full_read(path)
    for source in (path, io.BytesIO(content if isinstance(content, bytes) else content.encode())):
        plot = lumdex_arrays.read(source, 12, parameters=parameters, partial=True, threads=4)
        assert plot.n_timesteps == kept and plot.first_timestep == 0
        want = sound_part(kept, parameters)
        assert plot.names == want.names
        for name in want.names:
            assert np.array_equal(plot[name].view(np.uint32), want[name].view(np.uint32))
        assert error_fields(plot.failure) == {**error_fields(expected), "path": plot.path}
    again = pickle.loads(pickle.dumps(plot))
    assert again == plot and again.failure.kind is plot.failure.kind


def test_partial_of_a_whole_file_is_the_full_read(write_plot):
    path = write_plot(WHOLE)
    plot = lumdex_arrays.read(path, partial=True)
    assert plot.failure is None and plot == lumdex_arrays.read(path)


@pytest.mark.parametrize(
    "content, kind",
    [
        (b"", "EMPTY"),
        ("".join(LINES[:5]), "MISSING_LINE"),
        (WHOLE.replace("PARAM_003", "PARAM_\udcff").encode("utf-8", "surrogateescape"), "NOT_UTF8"),
    ],
    ids=["empty", "parameter line missing", "parameter line not UTF-8"],
)
def test_partial_still_raises_before_the_blocks(write_plot, content, kind):
    with pytest.raises(lumdex_arrays.PlotFileError) as caught:
        lumdex_arrays.read(write_plot(content), 12, partial=True)
    assert caught.value.kind == kind


def test_partial_past_a_drain_of_kept_columns(write_plot):
    # So many parameters that kept columns are drained every few blocks: the blocks before the
    # failed one span several drains.
    count, blocks = 200_000, 11
    names = "".join(f"P{i}\n" for i in range(count))
    parts = [f"H {count}\n", names]
    for b in range(blocks):
        line = f"{b + 1:>12.5E}" * 10 + "\n"
        parts.append(f" STEP {b}\n" + line * (count // 10))
    content = "".join(parts)
    # Block 10's last line cut inside a field.
    path = write_plot(content[:-7])
    plot = lumdex_arrays.read(path, 12, parameters=[count - 1, 0], partial=True)
    assert plot.n_timesteps == 10 and plot.failure.kind == "SHORT_LINE"
    want = np.arange(1, 11, dtype=np.float32)
    assert np.array_equal(plot[f"P{count - 1}"], want) and np.array_equal(plot["P0"], want)
    assert plot.failure.__dict__ == failure_of_full_read(path).__dict__


def test_partial_must_be_a_bool(write_plot):
    with pytest.raises(TypeError, match="partial must be a bool, not int"):
        lumdex_arrays.read(write_plot(WHOLE), partial=1)
