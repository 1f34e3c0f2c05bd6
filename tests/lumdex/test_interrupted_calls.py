"""A call that a signal interrupts while it waits in the system: the wait is taken up again,
and the Python handler runs once the call has returned."""

import json
import os

import pytest
from child_processes import run_py
from plot_files import plot_text
from system_errors import WINDOWS

pytestmark = pytest.mark.skipif(
    WINDOWS, reason="signals that interrupt a call, and FIFOs, are POSIX's"
)

# Opens the FIFO without blocking, so that it cannot wait forever for a reader that gave up:
# with no reader yet the open is refused (ENXIO) and tried again, for ten seconds at most.
WRITER = """
import errno, os, sys, time
time.sleep(0.2)
deadline = time.monotonic() + 10
while True:
    try:
        fd = os.open(sys.argv[1], os.O_WRONLY | os.O_NONBLOCK)
        break
    except OSError as e:
        if e.errno != errno.ENXIO or time.monotonic() > deadline:
            sys.exit(3)
        time.sleep(0.01)
os.write(fd, sys.argv[2].encode())
os.close(fd)
"""

# The writer is a process of its own: the call keeps the interpreter lock while it waits, so a
# writer thread could not run.
CHILD = """
    import json, signal, subprocess, sys, time, lumdex
    writer = subprocess.Popen([sys.executable, "-c", {writer!r}, {fifo!r}, {content!r}])
    ticks = 0
    def tick(signum, frame):
        global ticks
        ticks += 1
    signal.signal(signal.SIGALRM, tick)
    signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
    started = time.monotonic()
    try:
        got = ["result", lumdex.native_read_zandro({fifo!r}, 12)]
    except BaseException as e:
        got = [type(e).__name__, list(e.args)]
    waited = time.monotonic() - started
    signal.setitimer(signal.ITIMER_REAL, 0, 0)
    if got[0] != "result":
        writer.kill()
    try:
        writer_status = writer.wait(timeout=15)
    except subprocess.TimeoutExpired:
        writer.kill()
        writer_status = writer.wait()
    print(json.dumps({{"got": got, "waited": waited, "ticks": ticks, "writer": writer_status}}))
"""


def test_open_of_a_fifo_whose_writer_comes_late(tmp_path):
    fifo = tmp_path / "plot.fifo"
    os.mkfifo(fifo)
    content = plot_text([["1.5", "-2.25"], ["3.0", "4.0"]], 12)
    rc, out, err = run_py(CHILD.format(writer=WRITER, fifo=str(fifo), content=content), timeout=60)
    assert rc == 0, err
    info = json.loads(out.decode().splitlines()[-1])
    assert info["got"] == ["result", [[1.5, 3.0], [[-2.25, 4.0]]]], info
    # The call did wait for the writer, with the timer going off all along.
    assert info["waited"] > 0.15 and info["ticks"] > 0
    assert info["writer"] == 0
    assert err == b""
