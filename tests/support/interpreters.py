"""What the running interpreter is, for the tests whose premise holds on some builds only."""

from __future__ import annotations

import sysconfig

import pytest

# Built with --disable-gil: no interpreter lock (unless a module asks for it at import).
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))

needs_free_threading = pytest.mark.skipif(
    not FREE_THREADED, reason="this interpreter has the lock: only a free-threaded build runs "
                              "without it")

needs_the_lock = pytest.mark.skipif(
    FREE_THREADED, reason="the premise is the interpreter lock, which a free-threaded build "
                          "does not have")

# A free-threaded build always allocates Python's objects with mimalloc, which takes them from
# arenas reserved before: a lowered address-space limit does not refuse them then.
needs_object_allocator_refusing_under_limit = pytest.mark.skipif(
    FREE_THREADED, reason="the premise is an object allocator that a lowered address-space "
                          "limit refuses; a free-threaded build's mimalloc allocates from arenas "
                          "it reserved before")
