"""Every kind of call of lumdex and of lumdex_arrays in one process, for valgrind's memcheck
(tools/memcheck.py): the lumdex leak workload as it is, then each kind of lumdex_arrays read
CALLS times, its outcome checked. One process, as the interpreter's start under valgrind costs
seconds.

Run as a script:  python memcheck_workload.py CALLS OUT.json
"""

from __future__ import annotations

import sys
import tempfile
from pathlib import Path

import arrays_leak_workload
import leak_workload


def main(argv: list[str]) -> int:
    calls = int(argv[1])
    leak_workload.main(argv[:3])
    with tempfile.TemporaryDirectory() as tmp:
        for read, want_type, want in arrays_leak_workload.build_kinds(Path(tmp)).values():
            for _ in range(calls):
                arrays_leak_workload.read_once(read, want_type, want)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
