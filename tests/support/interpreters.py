"""What the running interpreter is, for the tests whose premise holds on some builds only."""

from __future__ import annotations

import sysconfig

import pytest

# Built with --disable-gil: no interpreter lock (unless a module asks for it at import).
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))

needs_free_threading = pytest.mark.skipif(
    not FREE_THREADED,
    reason="this interpreter has the lock: only a free-threaded build runs without it",
)

needs_the_lock = pytest.mark.skipif(
    FREE_THREADED,
    reason="the premise is the interpreter lock, which a free-threaded build does not have",
)

# A free-threaded build always allocates Python's objects with mimalloc, which takes them from
# arenas reserved before: a lowered address-space limit does not refuse them then.
needs_object_allocator_refusing_under_limit = pytest.mark.skipif(
    FREE_THREADED,
    reason="the premise is an object allocator that a lowered address-space "
    "limit refuses; a free-threaded build's mimalloc allocates from arenas "
    "it reserved before",
)

# On the free-threaded 3.13t, a Python thread that takes a lock another thread holds (a
# Condition that read_many's workers and its caller share, an Event being set) spins for it
# with sched_yield before it parks, and so does one that takes an object's lock it already
# holds (a buffered file's close calls its flush): seen in gdb, a watcher stood in
# _PyMutex_LockTimed's yields in BufferedReader.close for the rest of a 100 ms read. While
# native threads keep every core busy (read_many's workers, a read in threads, on two cores)
# each yield waits for a time slice, so such a thread runs only once the reads have ended; on
# the build with the lock, or with os-level calls instead, it runs every few milliseconds. The
# reads themselves stop within milliseconds of a signal on both. The tests' own watchers read
# /proc by descriptor and poll rather than wait on an Event; what a test times through
# read_many's own Condition does not hold there.
needs_a_watcher_beside_reader_threads = pytest.mark.skipif(
    FREE_THREADED,
    reason="the premise is a thread that takes a contended lock while native threads read, "
    "which the free-threaded 3.13t spins for with sched_yield, a time slice a yield when the "
    "reads keep every core busy",
)
