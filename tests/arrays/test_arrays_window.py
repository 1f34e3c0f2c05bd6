"""timesteps=: a window of the timesteps, the blocks before it passed over by their line feeds,
its values those of the full read, damage outside it unseen and damage inside it the full
read's failure."""

from __future__ import annotations

import io

import lumdex_arrays
import numpy as np
import pytest
from plot_files import plot_text

N = 9


def blocks(count: int) -> list[list[str]]:
    return [[f"{b}.{p:02d}" for p in range(count)] for b in range(N)]


# 3 parameters: a block is 2 lines, all of them read ahead when the width is told; 11: 3 lines.
TEXTS = {count: plot_text(blocks(count), 12) for count in (3, 11)}
WINDOWS = [
    slice(2, 5),
    slice(0, 1),
    slice(None, 4),
    slice(6, None),
    slice(-3, None),
    slice(None, -7),
    slice(-100, 2),
    slice(4, -1),
    slice(5, 3),
    slice(8, 100),
    range(1, 8),
    range(-2, 0),
    slice(-5, -5),
]


def same_bits(a: np.ndarray, b: np.ndarray) -> bool:
    return np.array_equal(a.view(np.uint32), b.view(np.uint32))


@pytest.mark.parametrize("count", TEXTS)
@pytest.mark.parametrize("window", WINDOWS, ids=str)
def test_window_is_the_slice_of_the_full_read(write_plot, count, window):
    text = TEXTS[count]
    path = write_plot(text)
    full = lumdex_arrays.read(path)
    kept = range(N)[slice(window.start, window.stop)]
    negative = any(b is not None and b < 0 for b in (window.start, window.stop))
    sources = [path] if negative else [path, io.BytesIO(text.encode())]
    for source in sources:
        for width, parameters in ((None, None), (12, [count - 1, 0])):
            if not isinstance(source, str):
                source.seek(0)
            plot = lumdex_arrays.read(source, width, timesteps=window, parameters=parameters)
            assert plot.n_timesteps == len(kept) and plot.width == 12
            if len(kept):
                assert plot.first_timestep == kept.start
            for name in plot.names:
                assert same_bits(plot[name], full[name][kept.start : kept.stop])


def damaged(line_of_block: int, count: int = 11) -> str:
    """The file with a word in place of block `line_of_block`'s first field."""
    return TEXTS[count].replace(f"{' ' * 8}{line_of_block}.00", "        x.00")


@pytest.mark.parametrize(
    "window, seen",
    [
        (slice(3, 6), None),
        (slice(-4, None), None),
        (slice(0, 2), None),
        (slice(1, 4), 2),
        (slice(2, None), 2),
        (slice(-7, -6), 2),
    ],
    ids=str,
)
def test_damage_outside_the_window_is_not_seen(write_plot, window, seen):
    path = write_plot(damaged(2))
    with pytest.raises(lumdex_arrays.PlotFileError) as full:
        lumdex_arrays.read(path)
    if seen is None:
        plot = lumdex_arrays.read(path, timesteps=window)
        assert plot.n_timesteps == len(range(N)[window])
        return
    with pytest.raises(lumdex_arrays.PlotFileError) as caught:
        lumdex_arrays.read(path, timesteps=window)
    assert caught.value.__dict__ == full.value.__dict__
    plot = lumdex_arrays.read(path, timesteps=window, partial=True)
    assert (plot.first_timestep, plot.n_timesteps) == (
        range(N)[window].start,
        seen - range(N)[window].start,
    )
    assert plot.failure.__dict__ == full.value.__dict__


def test_window_past_a_cut_end(write_plot):
    text = TEXTS[11]
    path = write_plot(text[:-20])
    assert lumdex_arrays.read(path, timesteps=slice(2, 5)).n_timesteps == 3
    # The last block is cut: it is not counted from the end, and a window over it fails as the
    # full read does.
    assert lumdex_arrays.read(path, timesteps=slice(-1, None)).first_timestep == N - 2
    with pytest.raises(lumdex_arrays.PlotFileError) as caught:
        lumdex_arrays.read(path, timesteps=slice(7, None))
    assert caught.value.kind == "SHORT_LINE" and caught.value.timestep == N - 1


@pytest.mark.parametrize(
    "timesteps, error, text",
    [
        (slice(0, 5, 2), ValueError, "timesteps must have step 1, not 2"),
        (range(5, 0, -1), ValueError, "timesteps must have step 1, not -1"),
        ([1, 2], TypeError, "timesteps must be a slice, a range or None, not list"),
        (slice(1.5, None), TypeError, "a timesteps bound must be an int or None, not float"),
    ],
)
def test_window_arguments(write_plot, timesteps, error, text):
    with pytest.raises(error, match=f"^{text}$"):
        lumdex_arrays.read(write_plot(TEXTS[3]), timesteps=timesteps)


def test_negative_bounds_need_a_regular_file():
    with pytest.raises(ValueError, match="^negative timesteps bounds count from the end"):
        lumdex_arrays.read(io.BytesIO(TEXTS[3].encode()), timesteps=slice(-2, None))


@pytest.mark.parametrize("threads", [1, 4])
def test_window_found_across_the_counting_pieces(write_plot, threads):
    # About 10 MB: the blocks' starts are found across the 1 MiB pieces line feeds are
    # counted in, at every line of a block, and the lines counted by several threads.
    count, n = 11, 70000
    line = "".join(f"{p:>12.5E}" for p in range(10)) + "\n"
    block = " STEP\n" + line + "       1.0E0\n"
    head = f"H {count}\n" + "".join(f"P{p}\n" for p in range(count))
    path = write_plot(head + block * n + " STEP\n" + line)
    full = lumdex_arrays.read(path, partial=True)
    assert full.n_timesteps == n
    for window in (slice(2600, 2603), slice(55201, 55300), slice(-1, None), slice(-60700, -60690)):
        kept = range(n)[window]
        plot = lumdex_arrays.read(path, timesteps=window, threads=threads)
        assert (plot.first_timestep, plot.n_timesteps) == (kept.start, len(kept))
        assert all(same_bits(plot[k], full[k][kept.start : kept.stop]) for k in plot.names)
