"""lumdex_arrays.read in several threads: a failure planted on every line of a file, so in every
place a chunk can start or end (its first line, a block cut by a boundary, the last line), gives
the one-thread read's outcome at every thread count, and the first failure in file order wins;
a file cut short or appended to while threads read it ends as that short file or as the file
was; threads=None takes a thread for each 3 MiB of a regular file, up to 8; progress keeps its
rules; no thread is left after a read however it ends; and memory refused to the threaded read
leaves the one-thread outcome. (The same truth over the corpus of the one-thread read is in
test_arrays_same_truth.py, signals in test_arrays_lock.py.)"""

from __future__ import annotations

import hashlib
import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import gen_plot
import lumdex_arrays
import pytest
from child_processes import run_py
from interpreters import needs_object_allocator_refusing_under_limit
from lumdex_arrays import _native
from lumdex_arrays._sources import source_of
from system_errors import WINDOWS

ROOT = Path(__file__).resolve().parents[2]

posix_only = pytest.mark.skipif(WINDOWS, reason="counts the process's threads in /proc")


def outcome(path, width=12, threads=1, **options) -> tuple:
    """The columns' bytes, width and timesteps, or the failure and its place."""
    try:
        plot = lumdex_arrays.read(path, width, threads=threads, **options)
    except lumdex_arrays.PlotFileError as error:
        return error.message, error.line, error.timestep, error.parameter
    return (
        [plot.column(i).tobytes() for i in range(plot.n_parameters)],
        plot.width,
        plot.n_timesteps,
    )


def tasks() -> int:
    return len(os.listdir("/proc/self/task"))


def bytes_read() -> int:
    """What the process's reads have got so far (Linux's count, page cache included)."""
    with open("/proc/self/io") as io:
        return next(int(line.split()[1]) for line in io if line.startswith("rchar:"))


# A bad field, a line that is not UTF-8, one cut in the middle of a field, the file ending
# before the line, and an empty line in front of it.
PLANTS = {
    "field": lambda lines, i: lines[:i] + [lines[i][:5] + b"x" + lines[i][6:]] + lines[i + 1 :],
    "utf8": lambda lines, i: lines[:i] + [lines[i] + b"\xff"] + lines[i + 1 :],
    "cut line": lambda lines, i: lines[:i] + [lines[i][: len(lines[i]) // 2]] + lines[i + 1 :],
    "ends": lambda lines, i: lines[:i],
    "extra line": lambda lines, i: lines[:i] + [b""] + lines[i:],
}


# 3 parameters with CR LF (two lines a block) and 11 (three lines a block, the last one short).
@pytest.mark.parametrize("params, crlf", [(3, True), (11, False)])
def test_a_failure_on_any_line_is_found_as_in_one_thread(tmp_path, params, crlf):
    lines = gen_plot.plot_bytes(params, 12, 12, params, crlf=crlf).split(b"\n")
    path = tmp_path / "planted.plt"
    for i in range(len(lines)):
        for kind, plant in PLANTS.items():
            path.write_bytes(b"\n".join(plant(lines, i)))
            want = outcome(path)
            for threads in (2, 3, 17):
                assert outcome(path, threads=threads) == want, (kind, i, threads)


def test_the_first_failure_in_file_order_wins(tmp_path):
    lines = gen_plot.plot_bytes(11, 24, 15, 3).split(b"\n")
    path = tmp_path / "two.plt"
    last = len(lines) - 2
    # Each value line before the last (blocks of three lines from line 13 on, index 12).
    for i in (i for i in range(13, last) if (i - 12) % 3 != 0):
        planted = PLANTS["field"](PLANTS["utf8"](lines, last), i)
        path.write_bytes(b"\n".join(planted))
        want = outcome(path, 15)
        assert want[1] == i + 1  # the earlier one, on its own line
        for threads in (2, 8):
            assert outcome(path, 15, threads) == want, (i, threads)


@pytest.fixture(scope="module")
def large(tmp_path_factory) -> tuple[bytes, tuple]:
    """The bytes of a file of about 20 MB (40 parameters, width 12), and its outcome: the
    blocks of a generated 2 MB file ten times over, quick to make under the sanitizers too."""
    piece = gen_plot.plot_bytes(40, 3300, 12, seed=7)
    start, _, _ = block_bytes(piece)
    path = tmp_path_factory.mktemp("large") / "large.plt"
    path.write_bytes(piece[:start] + piece[start:] * 10)
    return path.read_bytes(), outcome(path)


def block_bytes(data: bytes) -> tuple[int, int, int]:
    """Where block 0 starts, a block's length and its head line's (the generator's blocks are
    alike: a head line and four value lines of 121 bytes)."""
    lines = data[:20000].split(b"\n")
    start = sum(len(line) + 1 for line in lines[:41])
    return start, sum(len(line) + 1 for line in lines[41:46]), len(lines[41]) + 1


# Cut by the progress callback soon after the threads start, far behind the place they read:
# within a block after its second value line, at a block's end, and inside a field.
@pytest.mark.parametrize("cut", ["in a block", "at a block's end", "in a field"])
def test_a_file_cut_while_threads_read_it_ends_as_that_short_file(tmp_path, large, cut):
    data, _ = large
    start, block, head = block_bytes(data)
    at = start + (len(data) - start) * 9 // 10 // block * block
    at += {"in a block": head + 2 * 121, "at a block's end": 0, "in a field": head + 121 + 30}[cut]
    short = tmp_path / "short.plt"
    short.write_bytes(data[:at])
    path = tmp_path / "cut.plt"
    path.write_bytes(data)

    def progress(done, total):
        if done > start and path.stat().st_size > at:
            os.truncate(path, at)

    assert outcome(path, threads=2, progress=progress) == outcome(short)
    assert path.stat().st_size == at


# The file ends inside its last field; what is appended would complete it, and add blocks and
# half a block.
def test_a_file_appended_to_while_threads_read_it_reads_as_it_was(tmp_path, large):
    data, _ = large
    start, block, _ = block_bytes(data)
    path = tmp_path / "growing.plt"
    path.write_bytes(data[:-5])
    was = outcome(path)
    assert was[0].startswith("byte index 120 is out of bounds")
    added = []

    def progress(done, total):
        if done > start and not added:
            with open(path, "ab") as f:
                added.append(f.write(data[-5:] + data[start : start + 3 * block + block // 2]))

    assert outcome(path, threads=2, progress=progress) == was
    assert added


@posix_only
@pytest.mark.parametrize(
    "size, source, threaded",
    [
        (20_000_000, "path", True),
        (1_000_000, "path", False),
        (20_000_000, "fifo", False),
    ],
)
def test_threads_none_takes_threads_for_large_regular_files(
    tmp_path, large, size, source, threaded
):
    if (os.process_cpu_count() or 1) < 2:
        pytest.skip("one processor: threads=None reads in one thread")
    data, whole = large
    path = tmp_path / "plot.plt"
    writer = None
    if source == "fifo":
        whole_file = tmp_path / "whole.plt"
        whole_file.write_bytes(data)
        os.mkfifo(path)
        writer = subprocess.Popen(
            [
                sys.executable,
                "-c",
                "import shutil, sys; shutil.copyfileobj("
                "open(sys.argv[1], 'rb'), open(sys.argv[2], 'wb'))",
                str(whole_file),
                str(path),
            ]
        )
    else:
        path.write_bytes(data[:size])
    before = tasks()
    seen = []
    got = outcome(path, None, None, progress=lambda done, total: seen.append(tasks()))
    if writer is not None:
        assert writer.wait() == 0
    assert (max(seen) > before) == threaded and tasks() == before
    if size == len(data):
        assert got == whole


MIB = 1 << 20
# The default: one thread for each whole this many bytes of the file, up to 8.
BYTES_A_THREAD = 3 * MIB


@pytest.mark.parametrize(
    "size, cpus, threads",
    [
        (2 * BYTES_A_THREAD - 100, 8, 1),
        (2 * BYTES_A_THREAD + 100, 8, 2),
        (4 * BYTES_A_THREAD + 100, 8, 4),
        (8 * BYTES_A_THREAD + 100, 8, 8),
        (9 * BYTES_A_THREAD + 100, 16, 8),
        (9 * BYTES_A_THREAD + 100, 3, 3),
    ],
)
def test_threads_none_takes_a_thread_for_each_share_of_the_file(tmp_path, size, cpus, threads):
    head = "  PLOT 3\n    1  TIME  S\n    2  A  K\n    3  B  K\n"
    block = " STEP 0\n         0.5         1.5        -2.0\n"
    path = tmp_path / "plot.plt"
    path.write_bytes((head + block * ((size - len(head)) // len(block))).encode())
    assert abs(path.stat().st_size - size) < len(block)
    got = _native.read(source=source_of(path)[0], make_error=RuntimeError, threads=None, cpus=cpus)
    assert got.threads == threads
    assert got.timesteps == (size - len(head)) // len(block)


def test_progress_in_threads_keeps_its_rules(tmp_path, large):
    data, _ = large
    start, block, _ = block_bytes(data)
    total = start + (2_000_000 - start) // block * block
    path = tmp_path / "plot.plt"
    path.write_bytes(data[:total])
    calls = []
    lumdex_arrays.read(path, 12, threads=4, progress=lambda *call: calls.append(call))
    done = [d for d, _ in calls]
    assert calls[0] == (0, total) and calls[-1] == (total, total)
    assert {of for _, of in calls} == {total} and done == sorted(done)
    assert max(b - a for a, b in zip(done, done[1:])) <= total // 100


@posix_only
@pytest.mark.parametrize(
    "ending",
    [
        "read",
        "failure in the first block",
        "failure at the end",
        "progress raises",
        "KeyboardInterrupt",
    ],
)
def test_no_thread_is_left_after_a_read(tmp_path, large, ending):
    data, _ = large
    start, _, head = block_bytes(data)
    if ending == "failure in the first block":
        data = data[: start + head + 5] + b"x" + data[start + head + 6 :]
    elif ending == "failure at the end":
        data = data[:-30]
    path = tmp_path / "plot.plt"
    path.write_bytes(data)
    before = tasks()
    seen = []

    def progress(done, total):
        seen.append(tasks())
        if done > start and ending == "progress raises":
            raise RuntimeError("stop")
        if done > start and ending == "KeyboardInterrupt":
            raise KeyboardInterrupt

    expected = {"progress raises": RuntimeError, "KeyboardInterrupt": KeyboardInterrupt}.get(
        ending, lumdex_arrays.PlotFileError
    )

    def read_once() -> int:
        read_before = bytes_read()
        try:
            lumdex_arrays.read(path, 12, threads=8, progress=progress)
            assert ending == "read"
        except expected:
            assert ending != "read"
        assert tasks() == before
        return bytes_read() - read_before

    if ending != "failure in the first block":
        read_once()
        assert max(seen) > before  # the threads were there while it read
        return
    # The line feeds are counted over the whole file, then the threads stop at the failure. How
    # far the others get before it stops them is the scheduler's to say: on two busy cores the
    # failing thread can wait long for its turn. A read that did not stop would read the file
    # twice every time.
    read = [read_once()]
    while read[-1] >= 1.5 * len(data) and len(read) < 5:
        read.append(read_once())
    assert min(read) < 1.5 * len(data), read


# The file holds a bad field in block 0, then empty lines whose blocks would take more memory
# than the address space is allowed: the threaded read cannot allocate its columns, and must
# still fail as the one-thread read does, at block 0.
REFUSED = """
    import json, os, resource, lumdex_arrays
    path = {path!r}
    def vm_size():
        for line in open("/proc/self/status"):
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (vm_size() + (256 << 20), hard))
    results = []
    for threads in (1, 4):
        try:
            lumdex_arrays.read(path, 12, threads=threads)
        except lumdex_arrays.PlotFileError as error:
            results.append([error.message, error.line, error.timestep, error.parameter])
        except MemoryError as error:
            results.append(["MemoryError", str(error)])
    print(json.dumps(results))
"""


@pytest.mark.skipif(WINDOWS, reason="limits the address space (RLIMIT_AS): POSIX only")
def test_refused_column_memory_leaves_the_one_thread_outcome(tmp_path):
    if os.environ.get("LUMDEX_SANITIZED_SITE"):
        pytest.skip("the sanitizer keeps terabytes of address space for its shadow memory")
    head = b"  ZANDRO 10\n" + b"".join(b" P%d U\n" % i for i in range(10))
    path = tmp_path / "empty_lines.plt"
    with open(path, "wb") as f:
        f.write(head + b" STEP 0\n" + b"       1.5e0" * 9 + b"       bad!!\n")
        f.write(b"\n" * 25_000_000)  # 12.5 million blocks of 10 values: 500 MB of columns
    code = REFUSED.format(path=str(path))
    rc, out, err = run_py(code, timeout=120)
    assert rc == 0, err.decode(errors="replace")[-2000:]
    one, threaded = json.loads(out.decode().splitlines()[-1])
    assert one[0].startswith("Could not parse line") and one[1:] == [13, 0, 9]
    assert threaded == one


# The outcome of a read at each thread count, with the address space capped (when asked) at
# the one-thread read's peak plus 64 MiB, in a process that has imported what the reads use.
CAPPED = """
    import hashlib, json, resource, sys, lumdex_arrays
    path, cap = sys.argv[1], int(sys.argv[2])
    def outcome(threads):
        try:
            plot = lumdex_arrays.read(path, threads=threads)
        except lumdex_arrays.PlotFileError as error:
            return [type(error).__name__, error.message, error.line, error.timestep, error.parameter]
        except MemoryError as error:
            return ["MemoryError", str(error)]
        return hashlib.sha256(b"".join(column.tobytes() for column in plot.values())).hexdigest()
    if cap == 0:
        outcome(1)
        peak = [line for line in open("/proc/self/status") if line.startswith("VmPeak:")][0]
        print(int(peak.split()[1]) * 1024)
    else:
        resource.setrlimit(resource.RLIMIT_AS, (cap, resource.getrlimit(resource.RLIMIT_AS)[1]))
        print(json.dumps([outcome(threads) for threads in (1, 2, 8, None)]))
"""


@pytest.mark.skipif(WINDOWS, reason="limits the address space (RLIMIT_AS): POSIX only")
@needs_object_allocator_refusing_under_limit
@pytest.mark.parametrize("damaged", [False, True], ids=["good", "damaged"])
def test_a_capped_address_space_gives_the_one_thread_outcome_at_any_thread_count(tmp_path, damaged):
    # Threads with the system's default stacks (8 MiB each), or that allocate and so have the
    # allocator reserve an arena for each (64 MiB), needed more than the cap leaves: the read
    # was refused at 8 threads and at the default where one thread read the file.
    if os.environ.get("LUMDEX_SANITIZED_SITE"):
        pytest.skip("the sanitizer keeps terabytes of address space for its shadow memory")
    path = tmp_path / "plot.plt"
    gen_plot.write_plot(str(path), 40, 60_000, 12, seed=11)
    if damaged:
        data = bytearray(path.read_bytes())
        at = data.index(b"E", len(data) * 9 // 10)
        data[at - 3] = ord("x")
        path.write_bytes(bytes(data))

    def child(cap):
        code = "import sys; sys.argv[1:] = %r\n" % [str(path), str(cap)]
        rc, out, err = run_py(code + textwrap.dedent(CAPPED), timeout=120)
        assert rc == 0, err.decode(errors="replace")[-2000:]
        return json.loads(out.decode().splitlines()[-1])

    one_thread_peak = child(0)
    outcomes = child(one_thread_peak + (64 << 20))
    assert outcomes == [outcomes[0]] * 4
    if damaged:
        assert outcomes[0][0] == "PlotFileError" and outcomes[0][1].startswith("Could not parse")
    else:
        assert isinstance(outcomes[0], str)


@pytest.mark.parametrize("threads", [257, 10**9, 2**64])
def test_a_count_above_the_cap_is_cut_as_the_cap(tmp_path, threads):
    # Chunks sized from the count asked rather than the cap would be one byte each for 10**9,
    # each with its record: 14.9 s and 1.76 GB on a 20 MB file.
    path = tmp_path / "plot.plt"
    path.write_bytes(gen_plot.plot_bytes(4, 2000, 12, seed=5))

    def native(count):
        return _native.read(source=source_of(path)[0], make_error=RuntimeError, threads=count)

    capped, asked = native(256), native(threads)
    assert 1 < capped.threads <= 256 and 1 < capped.chunks <= 4 * 256
    assert (asked.threads, asked.chunks) == (capped.threads, capped.chunks)
    assert [bytes(c) for c in asked.columns] == [bytes(c) for c in capped.columns]


# The progress callback forks once, a quarter into the read; the child tells how its read ended
# and leaves, the parent how its own did and how long the child took (at most 10 s).
FORK_IN_PROGRESS = """
import hashlib, json, os, sys, time, warnings
import lumdex_arrays
warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a process with threads
path, threads = sys.argv[1], int(sys.argv[2])
child = None

def progress(done, total):
    global child
    if child is None and done >= total // 4:
        child = os.fork()

def outcome():
    try:
        plot = lumdex_arrays.read(path, 12, threads=threads, progress=progress)
    except Exception as error:
        return [type(error).__name__, str(error)]
    return [hashlib.sha256(b"".join(plot.column(i).tobytes() for i in range(plot.n_parameters)))
            .hexdigest(), plot.n_timesteps]

result = outcome()
if child == 0:
    print(json.dumps(["child", result]), flush=True)
    os._exit(0)
deadline = time.monotonic() + 10
while os.waitpid(child, os.WNOHANG) == (0, 0):
    if time.monotonic() > deadline:
        os.kill(child, 9)
        os.waitpid(child, 0)
        result = ["child hung", result]
        break
    time.sleep(0.01)
print(json.dumps(["parent", result]), flush=True)
"""


@pytest.mark.skipif(WINDOWS, reason="os.fork() is POSIX only")
@pytest.mark.parametrize("threads", [1, 4])
def test_a_fork_in_a_progress_callback_leaves_the_parent_read_whole(tmp_path, large, threads):
    path = tmp_path / "large.plt"
    path.write_bytes(large[0])
    proc = subprocess.run(
        [sys.executable, "-c", FORK_IN_PROGRESS, str(path), str(threads)],
        capture_output=True,
        timeout=60,
        stdin=subprocess.DEVNULL,
    )
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")[-2000:]
    said = dict(json.loads(line) for line in proc.stdout.decode().splitlines())
    columns, width, timesteps = large[1]
    whole = [hashlib.sha256(b"".join(columns)).hexdigest(), timesteps]
    assert said["parent"] == whole
    if threads == 1:
        # Nothing is shared with the parent: the child reads the rest of the file itself.
        assert said["child"] == whole
    else:
        kind, message = said["child"]
        assert kind == "RuntimeError" and "forked" in message, said
