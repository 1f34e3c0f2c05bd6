"""lumdex_arrays.read_many and iter_many: results in the order of the sources and equal to read's,
failures in their place or the earliest one raised (also when a later file fails first), no new
file started after a failure, argument errors before any file is opened, an abandoned iter_many
or a fatal error stopping every worker, a slow consumer not read ahead of without bound, and a
real SIGINT ending the call at once with no thread left."""

from __future__ import annotations

import io
import json
import os
import pathlib
import subprocess
import sys
import textwrap
import threading
import time

import lumdex_arrays
import pytest
from child_processes import run_py
from interpreters import needs_a_watcher_beside_reader_threads
from plot_files import plot_text
from system_errors import WINDOWS


def plot_fields(plot: lumdex_arrays.Plot) -> tuple:
    return (
        plot.path,
        plot.width,
        plot.names,
        plot.indices,
        [plot.column(i).tobytes() for i in range(plot.n_parameters)],
    )


# Where the system lists threads by name (Linux; Wine shows its host's /proc, without the
# names); elsewhere no reader is ever seen left.
READERS_LISTED = not WINDOWS and os.path.isdir("/proc/self/task")


def readers_left() -> list[str]:
    """The workers' threads still running, where the system lists their names."""
    if not READERS_LISTED:
        return []
    names = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as comm:
                names.append(comm.read().strip())
        except FileNotFoundError:
            pass  # ended meanwhile
    return [name for name in names if name == "lumdex reader"]


@pytest.fixture
def files(write_plot) -> list[str]:
    """Twelve small files, each with values of its own; the last six have one parameter more."""
    return [
        write_plot(
            plot_text(
                [[f"{k}.{b}", f"-{b}.5", "7"] + ["1e3"] * (k >= 6) for b in range(30)],
                12 if k % 2 else 15,
            ),
            f"f{k}.plt",
        )
        for k in range(12)
    ]


class Recorded(io.BytesIO):
    """A file object that notes whether it was read; it may wait for an event (and then a
    while) before its first read, or raise."""

    def __init__(
        self,
        data: bytes,
        gate: threading.Event | None = None,
        *,
        raises: BaseException | None = None,
    ) -> None:
        super().__init__(data)
        self.was_read = threading.Event()
        self.gate = gate
        self.raises = raises

    def read(self, size: int | None = -1) -> bytes:
        self.was_read.set()
        if self.raises is not None:
            raise self.raises
        if self.gate is not None:
            self.gate.wait(10)
            time.sleep(0.2)
            self.gate = None
        return super().read(size)


@pytest.mark.parametrize("workers", [1, 3, None])
@pytest.mark.parametrize("kind", ["list of str", "generator of paths", "file objects"])
def test_results_in_order_and_as_read_gives_them(files, workers, kind):
    expected = [
        plot_fields(lumdex_arrays.read(path, parameters=[2, "PARAM_000"])) for path in files
    ]
    if kind == "file objects":
        sources = [io.BytesIO(pathlib.Path(path).read_bytes()) for path in files]
        expected = [(None, *fields[1:]) for fields in expected]
    elif kind == "generator of paths":
        sources = (pathlib.Path(path) for path in files)
    else:
        sources = files
    plots = lumdex_arrays.read_many(sources, parameters=[2, "PARAM_000"], workers=workers)
    assert [plot_fields(plot) for plot in plots] == expected
    assert readers_left() == []


def test_workers_none_takes_the_cores_up_to_eight(files):
    gate = threading.Event()
    sources = [Recorded(pathlib.Path(path).read_bytes(), gate) for path in files]
    call = threading.Thread(target=lumdex_arrays.read_many, args=(sources,))
    call.start()
    try:
        expected = min(os.process_cpu_count() or 1, 8, len(files))
        deadline = time.monotonic() + 10
        while sum(s.was_read.is_set() for s in sources) < expected and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(0.3)  # a reader too many would have started by now
        assert sum(s.was_read.is_set() for s in sources) == expected
        assert len(readers_left()) == (expected if READERS_LISTED else 0)
    finally:
        gate.set()
        call.join()
    assert readers_left() == []


def test_iter_many_yields_each_file_once_as_it_finishes(files):
    seen = dict(lumdex_arrays.iter_many(iter(files), workers=4))
    assert sorted(seen) == list(range(len(files)))
    assert [plot_fields(seen[k]) for k in range(len(files))] == [
        plot_fields(lumdex_arrays.read(path)) for path in files
    ]


def test_errors_return_puts_each_failure_in_its_place(files, tmp_path):
    damaged = tmp_path / "damaged.plt"
    damaged.write_text(pathlib.Path(files[0]).read_text().replace("-1.5", "oops"))
    sources = [
        files[0],
        str(tmp_path / "missing.plt"),
        files[7],
        str(damaged),
        files[8],
        io.BytesIO(b""),
    ]
    calls = []
    results = lumdex_arrays.read_many(
        sources,
        parameters=["PARAM_003"],
        workers=3,
        errors="return",
        progress=lambda done, total: calls.append((done, total)),
    )
    # Files 0 and 3 have no fourth parameter: their selection fails by name.
    kinds = [type(result) for result in results]
    assert kinds == [
        KeyError,
        lumdex_arrays.PlotFileNotFoundError,
        lumdex_arrays.Plot,
        KeyError,
        lumdex_arrays.Plot,
        lumdex_arrays.PlotFileError,
    ]
    assert results[1].filename == str(tmp_path / "missing.plt")
    assert str(results[5]) == "1: Failed ot read line!"
    assert results[2].column(0).tobytes() == lumdex_arrays.read(files[7]).column(3).tobytes()
    assert calls == [(k, 6) for k in range(1, 7)]
    # Without a selection the damaged file fails in its own right, at its line.
    failed = lumdex_arrays.read_many([damaged, files[1]], errors="return")[0]
    assert isinstance(failed, lumdex_arrays.PlotFileError) and failed.path == str(damaged)
    assert (failed.line, failed.timestep, failed.parameter) == (8, 1, 1)


@pytest.mark.parametrize(
    "parameters, error",
    [
        ([3], IndexError),  # files 4 and 5 have 3 parameters, 6 and 7 have 4
        ([-4], IndexError),
        ([-1, "PARAM_002"], ValueError),
    ],
)
def test_errors_return_keeps_a_selection_that_does_not_fit_a_file(files, parameters, error):
    results = lumdex_arrays.read_many(files[4:8], parameters=parameters, errors="return")
    assert [type(r) for r in results] == [error, error, lumdex_arrays.Plot, lumdex_arrays.Plot]
    with pytest.raises(error):
        lumdex_arrays.read_many(files[4:8], parameters=parameters)


def test_earliest_failure_is_raised_when_a_later_file_fails_first(files):
    # Source 3 fails at once; source 1 starts failing only once source 3 has been read.
    late = b"  ZANDRO 2\n  1 A\n  2 B\n STEP 0\n 1.0\n"
    fails_at_once = Recorded(b"")
    fails_later = Recorded(late, fails_at_once.was_read)
    with pytest.raises(lumdex_arrays.PlotFileError) as raised:
        lumdex_arrays.read_many([files[0], fails_later, files[1], fails_at_once], workers=4)
    with pytest.raises(lumdex_arrays.PlotFileError) as alone:
        lumdex_arrays.read(io.BytesIO(late))
    assert str(raised.value) == str(alone.value) and alone.value.line == 5
    assert readers_left() == []


def test_one_worker_reads_in_the_calling_thread(files):
    # Each file is read as next asks for it, with no thread to hand it over.
    seen = []
    results = lumdex_arrays.iter_many(
        files,
        workers=1,
        progress=lambda done, total: seen.append(
            (done, threading.current_thread() is threading.main_thread(), readers_left())
        ),
    )
    first = next(results)
    assert first[0] == 0 and seen == [(1, True, [])]
    assert [index for index, _ in results] == list(range(1, len(files)))
    assert plot_fields(first[1]) == plot_fields(lumdex_arrays.read(files[0]))
    assert seen == [(k, True, []) for k in range(1, len(files) + 1)]


def test_no_new_file_starts_after_a_failure(files, tmp_path):
    after = Recorded(pathlib.Path(files[1]).read_bytes())
    with pytest.raises(lumdex_arrays.PlotFileNotFoundError):
        lumdex_arrays.read_many([files[0], str(tmp_path / "missing.plt"), after], workers=1)
    assert not after.was_read.is_set()


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda f: lumdex_arrays.read_many(io.BytesIO(b"")), TypeError, "not a single BytesIO"),
        (lambda f: lumdex_arrays.read_many(3), TypeError, "an iterable of sources, not int"),
        (
            lambda f: lumdex_arrays.read_many([f[0], 3]),
            TypeError,
            r"sources\[1\]: source must be a path",
        ),
        (lambda f: lumdex_arrays.read_many(f, workers=0), ValueError, "at least 1, not 0"),
        (lambda f: lumdex_arrays.read_many(f, workers=True), TypeError, "not bool"),
        (lambda f: lumdex_arrays.read_many(f, workers=2.0), TypeError, "not float"),
        (
            lambda f: lumdex_arrays.read_many(f, errors="skip"),
            ValueError,
            "errors must be 'raise' or 'return', not 'skip'",
        ),
        (lambda f: lumdex_arrays.read_many(f, progress=1), TypeError, "progress must be callable"),
        (lambda f: lumdex_arrays.read_many(f, width="12"), TypeError, "width must be an int"),
        (lambda f: lumdex_arrays.read_many(f, parameters="TIME"), TypeError, "not str"),
        (lambda f: lumdex_arrays.iter_many(f, workers=-1), ValueError, "at least 1, not -1"),
    ],
)
def test_arguments_refused_before_any_file_is_read(files, call, error, message):
    watched = Recorded(b"")
    with pytest.raises(error, match=message):
        call([*files, watched])
    assert not watched.was_read.is_set()


def test_one_file_object_given_twice_is_refused(files):
    stream = io.BytesIO(pathlib.Path(files[0]).read_bytes())
    with pytest.raises(ValueError, match=r"sources\[0\] and sources\[2\] are the same file object"):
        lumdex_arrays.read_many([stream, files[1], stream])
    assert stream.tell() == 0


def test_no_sources_reads_nothing():
    calls = []
    assert lumdex_arrays.read_many([], progress=lambda *a: calls.append(a)) == []
    assert calls == [] and readers_left() == []


def test_abandoned_iter_many_stops_its_workers_and_reads_ahead_within_bounds(files):
    streams = [Recorded(pathlib.Path(files[k % 12]).read_bytes()) for k in range(40)]
    results = lumdex_arrays.iter_many(streams, workers=2)
    next(results)
    time.sleep(0.3)
    # The caller's batch and then the results waiting for it are at most two (the workers)
    # each, and at most two files are being read beyond each.
    assert sum(s.was_read.is_set() for s in streams) <= 2 * (2 + 2)
    results.close()
    assert readers_left() == []


def test_a_suspended_iter_many_does_not_hold_up_the_exit(files):
    code = f"""
        import lumdex_arrays
        results = lumdex_arrays.iter_many({files!r} * 50, workers=2)
        print(type(next(results)[1]).__name__)
    """
    rc, out, err = run_py(code, timeout=30)
    assert rc == 0 and out.strip() == b"Plot", err


@needs_a_watcher_beside_reader_threads
@pytest.mark.parametrize(
    "raised",
    [MemoryError("memory allocation failed"), SystemExit(3), KeyboardInterrupt()],
    ids=lambda e: type(e).__name__,
)
def test_fatal_error_stops_every_worker_at_once(large_file, raised):
    size = os.path.getsize(large_file)
    with open(large_file, "rb") as first, open(large_file, "rb") as third:
        sources = [first, Recorded(b"", raises=raised), third, large_file]
        with pytest.raises(type(raised)) as info:
            lumdex_arrays.read_many(sources, workers=3)
        # The reads under way were cut short.
        assert first.tell() < size / 2 and third.tell() < size / 2
    assert info.value is raised and readers_left() == []


def test_progress_that_raises_ends_the_call(files):
    def progress(done: int, total: int) -> None:
        if done == 2:
            raise RuntimeError("stop here")

    with pytest.raises(RuntimeError, match="stop here"):
        lumdex_arrays.read_many(files * 20, workers=3, progress=progress)
    assert readers_left() == []


# The child reads the large file four times on two workers and is sent SIGINT, from outside
# once two reads are under way (two workers have read), or as Windows delivers Ctrl-C,
# raised in another thread once a first file is done.
INTERRUPTED = """
    import json, os, signal, sys, threading, time
    import lumdex_arrays
    path, mode = sys.argv[1], sys.argv[2]
    state = {"done": 0}
    signal.signal(signal.SIGINT, signal.default_int_handler)
    one_done = threading.Event()

    def proc_text(name):
        # By descriptor: a buffered file's close takes its own lock again, which 3.13t spins
        # for with sched_yield, and with every core busy reading each yield waits a time slice.
        fd = os.open(name, os.O_RDONLY)
        try:
            return os.read(fd, 4096).decode()
        finally:
            os.close(fd)

    def offsets():
        # What each worker has read (files are read at offsets, so their own show nothing).
        found = []
        for task in os.listdir("/proc/self/task"):
            try:
                if proc_text(f"/proc/self/task/{task}/comm").strip() != "lumdex reader":
                    continue
                found.append((task, next(int(line.split()[1])
                                         for line in proc_text(f"/proc/self/task/{task}/io").splitlines()
                                         if line.startswith("rchar:"))))
            except OSError:
                pass
        return found

    def interrupt():
        if mode == "kill":
            found = offsets()
            while sum(1 for _, at in found if at > 0) < 2:
                time.sleep(0.001)
                found = offsets()
            state["sent"] = time.monotonic()
            os.kill(os.getpid(), signal.SIGINT)
            # How far the reads got: each file's offset last seen before it was closed (a read
            # may end before the next look).
            last = dict(found)
            while at := offsets():
                last.update(at)
                time.sleep(0.001)
            state["last_offsets"] = list(last.values())
        else:
            one_done.wait()
            state["sent"] = time.monotonic()
            signal.raise_signal(signal.SIGINT)

    def progress(done, total):
        state["done"] = done
        one_done.set()

    sources = [path] * 4 if mode == "kill" else [sys.argv[3]] + [path] * 4
    interrupter = threading.Thread(target=interrupt)
    interrupter.start()
    try:
        lumdex_arrays.read_many(sources, workers=2, progress=progress)
        outcome = "read"
    except KeyboardInterrupt:
        outcome = "KeyboardInterrupt"
    state["latency"] = time.monotonic() - state["sent"]
    state["readers_left"] = [task for task, _ in offsets()] if os.path.isdir("/proc/self/task") else []
    state["threads_left"] = [t.name for t in threading.enumerate()
                             if t is not threading.current_thread() and t is not interrupter]
    interrupter.join()
    print(json.dumps({"outcome": outcome, **state}))
"""


@needs_a_watcher_beside_reader_threads
@pytest.mark.parametrize(
    "mode",
    [
        pytest.param(
            "kill", marks=pytest.mark.skipif(WINDOWS, reason="watches the workers in /proc")
        ),
        "raised in a thread",
    ],
)
def test_sigint_stops_every_worker(large_file, files, mode):
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(INTERRUPTED), large_file, mode, files[0]],
        capture_output=True,
        timeout=120,
        stdin=subprocess.DEVNULL,
    )
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")[-2000:]
    state = json.loads(proc.stdout.decode().splitlines()[-1])
    assert state["outcome"] == "KeyboardInterrupt" and state["readers_left"] == [], state
    assert state["threads_left"] == [], state
    assert state["latency"] < 0.5, state
    if mode == "kill":
        # Both reads under way ended early, not at the end of their files.
        size = os.path.getsize(large_file)
        assert len(state["last_offsets"]) == 2, state
        assert all(at < size / 2 for at in state["last_offsets"]), state
    else:
        assert state["done"] < 5, state


# read_many and iter_many where no worker can be had: called by a thread that outlives the main
# thread, or by an atexit handler registered before or after the package was imported. The
# results are printed: each file's first column, or its failure.
NO_WORKERS = """
    import atexit, json, sys, threading
    when, errors, paths = sys.argv[1], sys.argv[2], sys.argv[3:]

    def call():
        import lumdex_arrays
        try:
            if when.endswith("iter_many"):
                found = dict(lumdex_arrays.iter_many(paths, workers=4, errors=errors))
                results = [found[i] for i in range(len(found))]
            else:
                results = lumdex_arrays.read_many(paths, workers=4, errors=errors)
        except lumdex_arrays.PlotFileError as error:
            print(json.dumps(["raised", error.path]), flush=True)
            return
        print(json.dumps([r.column(0).tolist() if isinstance(r, lumdex_arrays.Plot) else r.path
                          for r in results]), flush=True)

    if when == "after the main thread":
        def late():
            threading.main_thread().join()
            call()
        threading.Thread(target=late).start()
    elif when.startswith("atexit before import"):
        atexit.register(call)
        import lumdex_arrays
    else:
        import lumdex_arrays
        atexit.register(call)
"""


@pytest.mark.parametrize(
    "when",
    [
        "after the main thread",
        "atexit before import",
        "atexit after import",
        "atexit after import, iter_many",
    ],
)
@pytest.mark.parametrize("errors", ["raise", "return"])
def test_with_no_worker_to_be_had_the_calling_thread_reads(files, write_plot, when, errors):
    damaged = write_plot(plot_text([["1.0", "2.0", "x"]], 12), "damaged.plt")
    paths = files[:5] + [damaged] + files[5:] + [damaged]
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(NO_WORKERS), when, errors, *paths],
        capture_output=True,
        timeout=30,
        stdin=subprocess.DEVNULL,
    )
    assert proc.returncode == 0 and proc.stderr == b"", proc.stderr.decode(errors="replace")
    if errors == "raise":
        expected = ["raised", damaged]
    else:
        expected = [
            damaged if path == damaged else lumdex_arrays.read(path).column(0).tolist()
            for path in paths
        ]
    assert json.loads(proc.stdout) == expected


# Ctrl-C at a random point of a read_many's first 50 ms, round after round: each call ends with
# KeyboardInterrupt, and the threads (Python's and the system's) are back to those before it.
STARTS_INTERRUPTED = """
    import json, os, random, signal, sys, threading, time
    import lumdex_arrays
    rounds, paths = int(sys.argv[1]), sys.argv[2:]
    signal.signal(signal.SIGINT, signal.default_int_handler)

    def tasks():
        return len(os.listdir("/proc/self/task"))

    def interrupt(after):
        time.sleep(after)
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

    faults = []
    for _ in range(rounds):
        threads, count = threading.enumerate(), tasks()
        # Most often early: the workers start in the first milliseconds.
        interrupter = threading.Thread(target=interrupt, args=(random.random() ** 3 * 0.05,))
        try:
            interrupter.start()
            # Slow progress: the call outlasts the interrupt.
            lumdex_arrays.read_many(paths, workers=8, progress=lambda done, total: time.sleep(0.01))
            outcome = "read"
        except KeyboardInterrupt:
            outcome = "KeyboardInterrupt"
        except BaseException as error:
            outcome = repr(error)
        interrupter.join()
        listed = len(threading.enumerate()) - len(threads)
        deadline = time.monotonic() + 2  # a joined thread leaves the system's list just after
        while tasks() != count and time.monotonic() < deadline:
            time.sleep(0.001)
        if outcome != "KeyboardInterrupt" or listed or threading.enumerate() != threads \
                or tasks() != count:
            faults.append([outcome, listed, tasks() - count])
    print(json.dumps(faults))
"""


@pytest.mark.skipif(WINDOWS, reason="counts the process's tasks in /proc")
def test_ctrl_c_while_the_workers_start_leaves_no_thread(write_plot):
    paths = [
        write_plot(plot_text([[f"{k}.{b}", "2.0"] for b in range(200)], 12), f"s{k}.plt")
        for k in range(64)
    ]
    rounds = os.environ.get("LUMDEX_INTERRUPT_ROUNDS", "20")
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(STARTS_INTERRUPTED), rounds, *paths],
        capture_output=True,
        timeout=600,
        stdin=subprocess.DEVNULL,
    )
    assert proc.returncode == 0 and proc.stderr == b"", proc.stderr.decode(errors="replace")
    assert json.loads(proc.stdout) == []
