"""lumdex_arrays reads with the interpreter lock released: other threads run meanwhile (on a
build with the lock they do not during native_read_zandro), a real SIGINT ends a large read or a wait on a stalled FIFO
within a fraction of a second with KeyboardInterrupt and nothing left open, and the package
writes nothing to standard output or error (lumdex's first report keeps its note)."""

from __future__ import annotations

import json
import os
import struct
import subprocess
import sys
import textwrap
import threading
import time

import lumdex
import lumdex_arrays
import pytest
from child_processes import run_py
from interpreters import needs_the_lock
from plot_files import plot_text
from report_parsing import HEAD, NOTE
from system_errors import WINDOWS


def ticks_during(call, switch_interval: float | None = None) -> tuple[int, float]:
    """How often a thread that wakes every millisecond ran during `call`, and its seconds;
    with `switch_interval`, the interpreter's for the call."""
    ticks = 0
    stop = threading.Event()

    def tick():
        nonlocal ticks
        while not stop.is_set():
            ticks += 1
            time.sleep(0.001)

    ticker = threading.Thread(target=tick)
    ticker.start()
    time.sleep(0.02)
    interval = sys.getswitchinterval()
    if switch_interval is not None:
        sys.setswitchinterval(switch_interval)
    try:
        before = ticks
        started = time.perf_counter()
        call()
        seconds = time.perf_counter() - started
        during = ticks - before
    finally:
        sys.setswitchinterval(interval)
    stop.set()
    ticker.join()
    return during, seconds


def test_other_threads_run_during_a_read(large_file):
    during, seconds = ticks_during(lambda: lumdex_arrays.read(large_file))
    # At least a tick in every 50 ms of the read: a thread with a core to itself manages
    # nearly fifty, one on a busy machine fewer.
    assert during >= max(5, seconds / 0.05), (during, seconds)


@needs_the_lock
def test_no_other_thread_runs_during_native_read_zandro(large_file):
    # native_read_zandro keeps the lock, so the ticker runs only at the call's edges. With the
    # usual 5 ms switch interval it asks for the lock there, and each time the system then
    # held the caller back it ticked on: 7 ticks at a load average of 10. A switch interval
    # longer than the call leaves the edges to the caller; a call that let the lock go would
    # still give the ticker the hundreds of ticks of its 0.4 s.
    during, seconds = ticks_during(
        lambda: lumdex.native_read_zandro(large_file, 12), switch_interval=5.0
    )
    assert seconds > 0.1 and during <= 5, (during, seconds)


def f32(value: float) -> float:
    return struct.unpack("<f", struct.pack("<f", value))[0]


def test_threads_read_at_once(write_plot):
    paths = [
        write_plot(plot_text([[f"{t}.{b}", "2.0"] for b in range(500)], 12), f"{t}.plt")
        for t in range(6)
    ]
    results: dict[int, list[float]] = {}

    def work(t: int) -> None:
        for _ in range(20):
            results[t] = lumdex_arrays.read(paths[t]).column(0).tolist()

    threads = [threading.Thread(target=work, args=(t,)) for t in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == {t: [f32(float(f"{t}.{b}")) for b in range(500)] for t in range(6)}


# The child reads; a thread of its own sends SIGINT to the main thread once the read is under
# way (the process has read a MiB), or once the writer of a FIFO has written its part.
INTERRUPTED = """
    import json, os, signal, subprocess, sys, threading, time
    import lumdex_arrays
    path, mode = sys.argv[1], sys.argv[2]
    state = {{}}
    # Python's own handler, also where the child was started with SIGINT ignored (a background
    # job of a shell without job control, as CI may run it).
    signal.signal(signal.SIGINT, signal.default_int_handler)

    def bytes_read():
        # By descriptor: a buffered file's close takes its own lock again, which 3.13t spins
        # for with sched_yield, and with every core busy reading each yield waits a time slice.
        fd = os.open("/proc/self/io", os.O_RDONLY)
        try:
            lines = os.read(fd, 4096).decode().splitlines()
        finally:
            os.close(fd)
        return next(int(line.split()[1]) for line in lines if line.startswith("rchar:"))

    def interrupt():
        if mode in ("large", "threads"):
            while bytes_read() - before < 1 << 20:
                time.sleep(0.001)
        elif mode == "fifo":
            state["writer"] = writer.stdout.readline().decode().strip()
            time.sleep(0.2)
        else:
            time.sleep(0.2)
        state["sent"] = time.monotonic()
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

    fds = sorted(os.listdir("/proc/self/fd"))
    writer = None
    if mode == "fifo":
        writer = subprocess.Popen([sys.executable, "-c", {writer!r}, path],
                                  stdout=subprocess.PIPE)
    before = bytes_read()
    interrupter = threading.Thread(target=interrupt)
    interrupter.start()
    try:
        # The file is read at offsets, so what the process has read shows how far the read got
        # (in threads, each pass reads the whole file).
        lumdex_arrays.read(path, 12, threads=2 if mode == "threads" else 1)
        outcome = "read"
    except KeyboardInterrupt:
        outcome = "KeyboardInterrupt"
    state["latency"] = time.monotonic() - state["sent"]
    state["read"] = bytes_read() - before
    interrupter.join()
    if writer is not None:
        writer.kill()
        writer.wait()
        writer.stdout.close()
    state["fds_kept"] = sorted(os.listdir("/proc/self/fd")) == fds
    print(json.dumps({{"outcome": outcome, **state}}))
"""

# Writes the header, the parameter line and half a block to the FIFO, then stalls.
WRITER = """
import sys, time
with open(sys.argv[1], "wb") as fifo:
    fifo.write(b"  ZANDRO 2\\n  1 TIME S\\n  2 P PA\\n STEP 0\\n 1.00000E+00")
    fifo.flush()
    print("written", flush=True)
    time.sleep(60)
"""


@pytest.mark.skipif(WINDOWS, reason="watches what the process reads in /proc and waits on a FIFO")
@pytest.mark.parametrize(
    "mode",
    [
        "large",
        "threads",
        "fifo",
        "fifo open",
    ],
)
def test_sigint_ends_the_read(large_file, tmp_path, mode):
    path = large_file
    if mode not in ("large", "threads"):
        path = str(tmp_path / "plot.fifo")
        os.mkfifo(path)

    def interrupted_read() -> dict:
        proc = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(INTERRUPTED.format(writer=WRITER)), path, mode],
            capture_output=True,
            timeout=60,
            stdin=subprocess.DEVNULL,
        )
        assert proc.returncode == 0, proc.stderr.decode(errors="replace")[-2000:]
        state = json.loads(proc.stdout.decode().splitlines()[-1])
        assert state["outcome"] == "KeyboardInterrupt", state
        # The reader looks at its signal handlers every 50 ms, and at once when a wait is cut.
        assert state["latency"] < 0.5, state
        assert state["fds_kept"], state
        return state

    state = interrupted_read()
    size = os.path.getsize(large_file)
    if mode == "large":
        # Ended early, not at the end of the read, when Python code would run again anyway. The
        # watch looks at the handlers every 50 ms, in which a fast machine reads half the file:
        # a read that ignores the signal reads it all, every time, so the smallest of up to five
        # reads under 0.9 times the file tells the two apart.
        read = [state["read"]]
        while read[-1] >= 0.9 * size and len(read) < 5:
            read.append(interrupted_read()["read"])
        assert min(read) < 0.9 * size, [r / size for r in read]
    if mode == "threads":
        # A read that ignores the signal until its end reads the file twice (the line feeds,
        # then the blocks), every time. One that heeds it reads the line feeds and what two
        # threads get through before the watch first looks, 50 ms in: 1.35 to 1.56 times the
        # file on a fast machine, less on slower or busier cores. When the signal goes out late
        # (its sender waited for a core) it reads more: that is the scheduler's, so the
        # smallest of up to five reads counts.
        read = [state["read"]]
        while read[-1] >= 1.9 * size and len(read) < 5:
            read.append(interrupted_read()["read"])
        assert min(read) < 1.9 * size, [r / size for r in read]
    if mode == "fifo":
        assert state["writer"] == "written"


# As Ctrl-C reaches Python on Windows too: the signal raised in another thread, once the
# progress callback has seen the read under way; the process's threads counted where /proc
# lists them, before the read, while it runs and after it.
RAISED = """
import json, os, signal, sys, threading, time
import lumdex_arrays
signal.signal(signal.SIGINT, signal.default_int_handler)
state = {"done": [], "tasks": [], "started": False}

def tasks():
    return len(os.listdir("/proc/self/task")) if os.path.isdir("/proc/self/task") else 0

def progress(done, total):
    state["done"].append(done)
    state["total"] = total
    state["tasks"].append(tasks())
    if done > 0:
        state["started"] = True

def interrupt():
    # Polled, not an Event: waking from one takes its lock back while the setter may hold it,
    # and 3.13t spins for a held lock with sched_yield, each yield a time slice when the read's
    # threads keep every core busy.
    while not state["started"]:
        time.sleep(0.001)
    state["sent"] = time.monotonic()
    signal.raise_signal(signal.SIGINT)

interrupter = threading.Thread(target=interrupt)
interrupter.start()
before = tasks()
try:
    lumdex_arrays.read(sys.argv[1], 12, progress=progress, threads=int(sys.argv[2]))
    outcome = "read"
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
state["latency"] = time.monotonic() - state["sent"]
interrupter.join()
print(json.dumps({"outcome": outcome, "latency": state["latency"], "last": state["done"][-1],
                  "total": state["total"], "before": before, "most": max(state["tasks"]),
                  "after": tasks()}))
"""


@pytest.mark.parametrize("threads", [1, 4])
def test_sigint_from_another_thread_ends_the_read(large_file, threads):
    proc = subprocess.run(
        [sys.executable, "-c", RAISED, large_file, str(threads)],
        capture_output=True,
        timeout=60,
        stdin=subprocess.DEVNULL,
    )
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")[-2000:]
    state = json.loads(proc.stdout.decode().splitlines()[-1])
    assert state["outcome"] == "KeyboardInterrupt" and state["latency"] < 0.5, state
    assert state["last"] < state["total"] / 2, state
    if not WINDOWS:
        # The read's threads while it ran, and none after it (the interrupter joined).
        assert state["most"] == state["before"] + (threads if threads > 1 else 0), state
        assert state["after"] == state["before"] - 1, state


# The main thread returns while a daemon thread is inside a read; the interpreter ends around it.
DAEMON_AT_EXIT = """
import sys, threading
import lumdex_arrays
started = threading.Event()

def read():
    lumdex_arrays.read(sys.argv[1], 12, progress=lambda done, total: started.set())

threading.Thread(target=read, daemon=True).start()
started.wait()
"""


def test_a_daemon_thread_reading_at_exit_lets_the_process_end(large_file):
    for _ in range(3):
        proc = subprocess.run(
            [sys.executable, "-c", DAEMON_AT_EXIT, large_file],
            capture_output=True,
            timeout=60,
            stdin=subprocess.DEVNULL,
        )
        assert (proc.returncode, proc.stderr) == (0, b""), proc.stderr.decode(errors="replace")


# A daemon thread reads again and again while the main thread ends with a status of its own;
# the interpreter ends while the reader is in Python code that lets go of the lock.
DAEMON_IN_PYTHON_AT_EXIT = """
import os, random, sys, threading, time
import lumdex_arrays
path, how = sys.argv[1], sys.argv[2]
started = threading.Event()

def progress(done, total):
    started.set()
    time.sleep(0.0005)

def feed(out):
    # Slowly: the reader waits inside the pipe's read() most of the time.
    with open(path, "rb") as f, open(out, "wb", closefd=True) as pipe:
        while piece := f.read(1 << 16):
            pipe.write(piece)
            pipe.flush()
            time.sleep(0.001)

def read():
    while True:
        if how == "file object":
            into, out = os.pipe()
            threading.Thread(target=feed, args=(out,), daemon=True).start()
            with open(into, "rb") as f:
                started.set()
                lumdex_arrays.read(f, 12)
        else:
            lumdex_arrays.read(path, 12, progress=progress)

threading.Thread(target=read, daemon=True).start()
started.wait()
time.sleep(random.random() * 0.05)
sys.exit(3)
"""


@pytest.mark.parametrize("how", ["file object", "progress"])
def test_the_end_of_the_interpreter_during_python_code_of_a_daemon_read(write_plot, how):
    path = write_plot(plot_text([[f"{b}.5"] * 40 for b in range(20_000)], 12))
    statuses = []
    deadline = time.monotonic() + 10
    while len(statuses) < 20 and time.monotonic() < deadline:
        proc = subprocess.run(
            [sys.executable, "-c", DAEMON_IN_PYTHON_AT_EXIT, path, how],
            capture_output=True,
            timeout=30,
            stdin=subprocess.DEVNULL,
        )
        statuses.append(proc.returncode)
        assert proc.returncode == 3, (statuses, proc.stderr.decode(errors="replace"))


def test_nothing_written_and_lumdex_keeps_its_first_report_note(write_plot):
    missing = write_plot("x") + ".missing"
    bad_count = write_plot("  ZANDRO PLOT FILE x\n", "count.plt")
    code = f"""
        import lumdex, lumdex_arrays
        for path in ({missing!r}, {bad_count!r}):
            try:
                lumdex_arrays.read(path)
            except lumdex_arrays.PlotFileError:
                pass
        try:
            lumdex.native_read_zandro({missing!r}, 12)
        except BaseException:
            pass
    """
    rc, out, err = run_py(code)
    assert rc == 0 and out == b""
    head = HEAD.match(err)
    assert head is not None and err.endswith(NOTE) and err.count(NOTE) == 1, err
