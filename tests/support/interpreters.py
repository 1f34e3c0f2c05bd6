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

# On the free-threaded 3.13t, a Python thread that watches the process (its /proc entries, a
# signal to send) while native threads read (read_many's workers, or a read in threads) was seen
# not to run until the reads had ended, on two cores: in 4 of 6 runs and once with a 120 s hang
# for read_many, once in a CI-like run for a read in 2 threads; on the build with the lock it
# runs every few milliseconds. The reads themselves stop within milliseconds of a signal on
# both. Tests whose timing rests on such a watcher do not hold there.
needs_a_watcher_beside_reader_threads = pytest.mark.skipif(
    FREE_THREADED,
    reason="the premise is a watching thread that runs while native threads read, which the "
    "free-threaded 3.13t was seen not to schedule",
)
