"""The child's side of a refused-memory sweep (refusal_sweep.py is the parent's): run in a
process with tests/native/refuse_new.cpp preloaded, it grants the first n C++ requests of a call
and refuses every later one ("from"), or only the one after them ("once", which shows a refusal
that the call took for something else and went on), and records what each call gave."""

from __future__ import annotations

import ctypes
import gc
import json
import os
import sys
from collections.abc import Callable
from typing import Any

# A grant that no call reaches: the call's requests are counted, none refused.
EVERY = 2**64 - 1

# A reference that each refused call leaked would grow Python's blocks by one or more a run,
# round after round; the interpreter's own caches, warming under refusal, settle within a few
# rounds, each growing by far fewer (up to 67 blocks in 1,274 runs seen).
BLOCK_ROUNDS = 4


def blocks_allowed(runs: int) -> int:
    return runs // 10


Outcome = Callable[[Callable[[], Any]], list]


class Child:
    """The preload's controls and the record: one line of JSON per run, written as it ends, so
    that a child that dies still tells what came before; every run starts with a mark on fd 2,
    so that what each one wrote there can be told apart. `outcome(thunk)` is the package's: what
    a call gave, as JSON."""

    def __init__(self, preload: str, record: str, outcome: Outcome) -> None:
        lib = ctypes.CDLL(preload)
        lib.refuse_new_arm.argtypes = [ctypes.c_ulong]
        lib.refuse_new_arm_once.argtypes = [ctypes.c_ulong]
        lib.refuse_new_refused.restype = ctypes.c_ulong
        lib.refuse_new_requests.restype = ctypes.c_ulong
        self.lib = lib
        self.outcome = outcome
        self.record = os.open(record, os.O_WRONLY | os.O_CREAT | os.O_APPEND)

    def put(self, **fields: Any) -> None:
        os.write(self.record, (json.dumps(fields) + "\n").encode())

    def mark(self, text: str) -> None:
        os.write(2, f"<<{text}>>\n".encode())

    def call(self, thunk: Callable[[], Any], grant: int | None = None, once: bool = False) -> list:
        """What thunk() gave, its first `grant` requests granted (all when None, uncounted) and
        every later one refused, or with `once` only the next one."""
        if grant is not None:
            (self.lib.refuse_new_arm_once if once else self.lib.refuse_new_arm)(grant)
        try:
            return self.outcome(thunk)
        finally:
            self.lib.refuse_new_disarm()

    def sweep(
        self, scenarios: dict[str, Callable[[], Any]], good: Callable[[], Any], most: int
    ) -> None:
        """Each scenario with n = 0 to `most` requests granted, in each mode; after a run that
        was refused anything, the good call unrefused; then the blocks that the runs leave."""
        for mode in ("from", "once"):
            for name, thunk in scenarios.items():
                for n in range(most + 1):
                    self.mark(f"run {mode} {name} {n}")
                    got = self.call(thunk, n, once=mode == "once")
                    refused = self.lib.refuse_new_refused()
                    requests = self.lib.refuse_new_requests()
                    after = self.call(good) if refused else None
                    self.put(
                        kind="run",
                        mode=mode,
                        name=name,
                        n=n,
                        got=got,
                        refused=refused,
                        requests=requests,
                        after=after,
                    )
        self.blocks(scenarios, most)

    def blocks(self, scenarios: dict[str, Callable[[], Any]], most: int) -> None:
        """Python's allocated blocks over the sweep again, round by round until one grows by no
        more than blocks_allowed: a reference that refused calls leak grows every round."""
        self.mark("blocks")
        for _ in range(BLOCK_ROUNDS):
            runs = 0
            gc.collect()
            before = sys.getallocatedblocks()
            for once in (False, True):
                for thunk in scenarios.values():
                    for n in range(most + 1):
                        self.call(thunk, n, once=once)
                        runs += 1
            gc.collect()
            grown = sys.getallocatedblocks() - before
            self.put(kind="blocks", runs=runs, grown=grown)
            if grown <= blocks_allowed(runs):
                break

    def baseline(self, scenarios: dict[str, Callable[[], Any]]) -> None:
        """Each scenario unrefused, its requests counted. Only after the sweep: the first
        failure of the process has to meet the refusals."""
        self.mark("baseline")
        for name, thunk in scenarios.items():
            got = self.call(thunk, EVERY)
            self.put(kind="baseline", name=name, got=got, requests=self.lib.refuse_new_requests())
