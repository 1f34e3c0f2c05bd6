"""follow: a file another process is still writing, read as it grows: only complete timesteps
are yielded, a line not yet complete is waited out, damage in a complete one is raised."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import textwrap
import time

import lumdex_arrays
import numpy as np
import pytest
from plot_files import plot_text

N = 30

# Appends the file's bytes in pieces cut at random points (inside lines, fields and CR LF
# pairs), with short pauses between them.
WRITER = textwrap.dedent("""
    import random, sys, time
    path, seed, eol, final_eol = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4] == "1"
    sys.path.insert(0, {support!r})
    from plot_files import plot_text
    text = plot_text([[f"{{b}}.{{p}}" for p in range(11)] for b in range({n})], 12,
                     eol=eol, final_eol=final_eol).encode()
    rng = random.Random(seed)
    cuts = sorted(rng.sample(range(1, len(text)), 50)) + [len(text)]
    with open(path, "ab", buffering=0) as f:
        at = 0
        for cut in cuts:
            f.write(text[at:cut])
            at = cut
            time.sleep(rng.random() * 0.004)
""")
SUPPORT = os.path.join(os.path.dirname(os.path.dirname(__file__)), "support")


def same_bits(a: np.ndarray, b: np.ndarray) -> bool:
    return np.array_equal(a.view(np.uint32), b.view(np.uint32))


def check_chunks(chunks: list[lumdex_arrays.Plot], full: lumdex_arrays.Plot) -> None:
    starts = [c.first_timestep for c in chunks]
    assert starts == list(np.cumsum([0] + [c.n_timesteps for c in chunks])[:-1])
    assert all(c.n_timesteps > 0 for c in chunks)
    for name in full.names:
        assert same_bits(np.concatenate([c[name] for c in chunks]), full[name])


# Longer than the writer ever pauses: under Wine on a busy machine a process can stall for
# a good part of a second.
WRITER_PAUSE = 1.0 if sys.platform == "win32" else 0.3


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize(
    "eol, final_eol",
    [("\n", True), ("\r\n", True), ("\n", False)],
    ids=["LF", "CRLF", "no final LF"],
)
def test_follow_a_writer_cutting_anywhere(tmp_path, seed, eol, final_eol):
    path = tmp_path / "growing.plt"
    path.write_bytes(b"")
    writer = subprocess.Popen(
        [
            sys.executable,
            "-c",
            WRITER.format(support=SUPPORT, n=N),
            str(path),
            str(seed),
            eol,
            "1" if final_eol else "0",
        ]
    )
    try:
        # The idle time counts from the call: the writer must have begun (a start under Wine on
        # a busy machine takes longer than the pauses between its writes).
        deadline = time.monotonic() + 30
        while path.stat().st_size == 0 and time.monotonic() < deadline:
            time.sleep(0.001)
        chunks = list(lumdex_arrays.follow(path, poll=0.002, idle_timeout=WRITER_PAUSE))
    finally:
        writer.wait(timeout=30)
    assert writer.returncode == 0
    full = lumdex_arrays.read(path)
    assert full.n_timesteps == N
    check_chunks(chunks, full)


def test_damage_in_a_complete_line_is_raised(write_plot):
    text = plot_text([[f"{b}.{p}" for p in range(11)] for b in range(6)], 12)
    path = write_plot(text.replace("        3.10", "        3,10"))
    with pytest.raises(lumdex_arrays.PlotFileError) as full:
        lumdex_arrays.read(path)
    chunks = []
    with pytest.raises(lumdex_arrays.PlotFileError) as caught:
        for chunk in lumdex_arrays.follow(path, poll=0.01):
            chunks.append(chunk)
    assert caught.value.__dict__ == full.value.__dict__
    assert sum(c.n_timesteps for c in chunks) == 3


@pytest.mark.parametrize(
    "cut, kept",
    [(-1, 4), (-3, 3), (-20, 3)],
    ids=["only the last line feed", "inside the last field", "inside the block"],
)
def test_idle_timeout_takes_the_rest_as_a_full_read_would(write_plot, cut, kept):
    text = plot_text([[f"{b}.{p}" for p in range(11)] for b in range(4)], 12)
    path = write_plot(text[:cut])
    start = time.monotonic()
    chunks = []
    if cut == -1:
        chunks = list(lumdex_arrays.follow(path, poll=0.01, idle_timeout=0.1))
    else:
        with pytest.raises(lumdex_arrays.PlotFileError) as full:
            lumdex_arrays.read(path)
        with pytest.raises(lumdex_arrays.PlotFileError) as caught:
            for chunk in lumdex_arrays.follow(path, poll=0.01, idle_timeout=0.1):
                chunks.append(chunk)
        assert caught.value.__dict__ == full.value.__dict__
    assert sum(c.n_timesteps for c in chunks) == kept
    assert time.monotonic() - start >= 0.1


def test_a_file_that_shrinks_is_truncated(write_plot):
    text = plot_text([[f"{b}.{p}" for p in range(3)] for b in range(4)], 12)
    path = write_plot(text)
    followed = lumdex_arrays.follow(path, poll=0.01)
    assert next(followed).n_timesteps == 4
    with open(path, "r+b") as f:
        f.truncate(len(text) - 40)
    with pytest.raises(lumdex_arrays.PlotFileError) as caught:
        next(followed)
    assert caught.value.kind is lumdex_arrays.FailureKind.TRUNCATED
    assert caught.value.path == path


def test_a_missing_path_raises_at_the_call(tmp_path):
    with pytest.raises(lumdex_arrays.PlotFileNotFoundError):
        lumdex_arrays.follow(tmp_path / "missing.plt")


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="counts open files in /proc")
def test_closing_the_generator_closes_the_file(write_plot):
    path = write_plot(plot_text([["1.0"]], 12))
    before = len(os.listdir("/proc/self/fd"))
    followed = lumdex_arrays.follow(path, poll=0.01)
    next(followed)
    assert len(os.listdir("/proc/self/fd")) == before + 1
    followed.close()
    assert len(os.listdir("/proc/self/fd")) == before


@pytest.mark.skipif(sys.platform == "win32", reason="sends SIGINT")
def test_ctrl_c_stops_following_at_once(write_plot):
    path = write_plot(plot_text([["1.0"]], 12))
    code = textwrap.dedent(f"""
        import lumdex_arrays, sys
        for plot in lumdex_arrays.follow({path!r}, poll=30):
            print("ready", flush=True)
    """)
    child = subprocess.Popen(
        [sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )
    try:
        assert child.stdout.readline() == "ready\n"
        time.sleep(0.05)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        _, errors = child.communicate(timeout=10)
        assert time.monotonic() - sent < 5
    finally:
        child.kill()
        child.communicate()
    assert "KeyboardInterrupt" in errors
