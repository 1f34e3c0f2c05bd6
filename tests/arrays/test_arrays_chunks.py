"""iter_chunks: Plots of at most N timesteps in file order, their concatenation bit for bit the
full read; at a failure the complete timesteps of its chunk first, then the failure."""

from __future__ import annotations

import io

import lumdex_arrays
import numpy as np
import pytest
from plot_files import plot_text

N = 50
TEXT = plot_text([[f"{b}.{p}" for p in range(11)] for b in range(N)], 12)


def concatenated(chunks: list[lumdex_arrays.Plot], name: str) -> np.ndarray:
    return np.concatenate([c[name] for c in chunks]).view(np.uint32)


@pytest.mark.parametrize("size", [1, 7, 25, 50, 64])
@pytest.mark.parametrize("as_stream", [False, True], ids=["path", "stream"])
def test_chunks_concatenate_to_the_full_read(write_plot, size, as_stream):
    path = write_plot(TEXT)
    full = lumdex_arrays.read(path, parameters=[10, 0])
    source = io.BytesIO(TEXT.encode()) if as_stream else path
    chunks = list(lumdex_arrays.iter_chunks(source, size, parameters=[10, 0]))
    assert [c.n_timesteps for c in chunks] == [min(size, N - k) for k in range(0, N, size)]
    assert [c.first_timestep for c in chunks] == list(range(0, N, size))
    assert all(c.names == full.names and c.failure is None for c in chunks)
    for name in full.names:
        assert np.array_equal(concatenated(chunks, name), full[name].view(np.uint32))


@pytest.mark.parametrize("as_stream", [False, True], ids=["path", "stream"])
def test_a_failure_ends_the_chunks_after_the_sound_timesteps(write_plot, as_stream):
    damaged = TEXT.replace("        23.4", "        23,4")
    path = write_plot(damaged)
    with pytest.raises(lumdex_arrays.PlotFileError) as full:
        lumdex_arrays.read(path)

    def source():
        return io.BytesIO(damaged.encode()) if as_stream else path

    chunks = []
    with pytest.raises(lumdex_arrays.PlotFileError) as caught:
        for chunk in lumdex_arrays.iter_chunks(source(), 10):
            chunks.append(chunk)
    want = {**full.value.__dict__, "path": None if as_stream else path}
    assert caught.value.__dict__ == want
    assert [(c.first_timestep, c.n_timesteps) for c in chunks] == [(0, 10), (10, 10), (20, 3)]
    kept = list(lumdex_arrays.iter_chunks(source(), 10, partial=True))
    assert [c.n_timesteps for c in kept] == [10, 10, 3]
    assert kept[-1].failure.__dict__ == want


@pytest.mark.parametrize(
    "timesteps, error, text",
    [
        (0, ValueError, "timesteps must be at least 1, not 0"),
        (2.0, TypeError, "timesteps must be an int or None, not float"),
    ],
)
def test_chunk_size_is_checked_at_the_call(timesteps, error, text):
    with pytest.raises(error, match=f"^{text}$"):
        lumdex_arrays.iter_chunks("never opened", timesteps)
