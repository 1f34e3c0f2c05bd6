#!/usr/bin/env python3.13
"""Every kind of call under valgrind's memcheck, with the installed modules: lumdex's
and lumdex_arrays' (tests/support/memcheck_workload.py), in one process.

Fails on any memory error whose stack passes through either module, on any
definite leak of memory that a module's own code allocated, and on definite
leaks through the modules that grow with the number of calls (a Python object
a module forgot to release is allocated by the interpreter, but there is one
more of it per call). The interpreter's own one-time losses at exit are
counted and shown, not judged.

Usage: python tools/memcheck.py [CALLS]     (runs CALLS and 3 x CALLS calls of
each kind; default 10)
"""

from __future__ import annotations

import os
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
WORKLOAD = ROOT / "tests" / "support" / "memcheck_workload.py"
ALLOCATORS = ("malloc", "calloc", "realloc", "operator new", "operator new[]")


def frames(error: ET.Element) -> list[ET.Element]:
    stack = error.find("stack")
    return stack.findall("frame") if stack is not None else []


def in_module(frame: ET.Element) -> bool:
    # By the file's own name: a folder named lumdex would hold the interpreter too.
    obj = Path(frame.findtext("obj") or "")
    return obj.name.startswith("lumdex.") or (
        obj.parent.name == "lumdex_arrays" and obj.name.startswith("_native.")
    )


def allocated_by_module(error: ET.Element) -> bool:
    """Whether the first frame below the allocator is the module's."""
    for frame in frames(error):
        fn = frame.findtext("fn") or ""
        obj = frame.findtext("obj") or ""
        if fn.startswith(ALLOCATORS) or "vgpreload" in obj or "libstdc++" in obj:
            continue
        return in_module(frame)
    return False


def describe(error: ET.Element) -> str:
    lines = [f"{error.findtext('kind')}: {error.findtext('xwhat/text') or error.findtext('what')}"]
    for frame in frames(error)[:14]:
        where = frame.findtext("fn") or frame.findtext("obj") or "?"
        place = (
            f"{frame.findtext('file')}:{frame.findtext('line')}" if frame.findtext("file") else ""
        )
        lines.append(f"    {where} {place}")
    return "\n".join(lines)


def run(calls: int, tmp: Path) -> list[ET.Element]:
    report = tmp / f"memcheck-{calls}.xml"
    env = {**os.environ, "PYTHONMALLOC": "malloc", "PYTHONHASHSEED": "0"}
    proc = subprocess.run(
        [
            "valgrind",
            "--tool=memcheck",
            "--leak-check=full",
            "--show-leak-kinds=definite",
            "--num-callers=50",
            "--xml=yes",
            f"--xml-file={report}",
            sys.executable,
            str(WORKLOAD),
            str(calls),
            str(tmp / "measured.json"),
        ],
        env=env,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
    )
    if proc.returncode != 0:
        sys.stderr.write(proc.stderr.decode(errors="replace")[-3000:])
        raise SystemExit(f"memcheck: the workload failed under valgrind (exit {proc.returncode})")
    return ET.parse(report).getroot().findall("error")


def main(argv: list[str]) -> int:
    calls = int(argv[1]) if len(argv) > 1 else 10
    with tempfile.TemporaryDirectory() as tmp:
        few, many = run(calls, Path(tmp)), run(3 * calls, Path(tmp))
    bad = []
    through_module = {}
    for label, errors in (("few", few), ("many", many)):
        definite = [e for e in errors if e.findtext("kind") == "Leak_DefinitelyLost"]
        memory = [e for e in errors if not (e.findtext("kind") or "").startswith("Leak_")]
        bad += [e for e in memory if any(map(in_module, frames(e)))]
        bad += [e for e in definite if allocated_by_module(e)]
        through_module[label] = sum(
            int(e.findtext("xwhat/leakedblocks") or 0)
            for e in definite
            if any(map(in_module, frames(e)))
        )
        print(
            f"memcheck: {calls if label == 'few' else 3 * calls} calls of each kind: "
            f"{len(memory)} memory errors, {len(definite)} definite leak records "
            f"({through_module[label]} blocks lost by the interpreter below a call of the "
            f"module)"
        )
    for error in bad:
        print(describe(error))
    # One block more per call of a single kind would add 2 x CALLS; the interpreter's own
    # count varies by a block or two from run to run.
    grew = through_module["many"] - through_module["few"] >= calls
    if grew:
        print("memcheck: the blocks lost below calls of the module grow with the calls")
    print(
        f"memcheck: {len(bad)} errors or leaks of the module's own"
        f"{', and leaks that grow with the calls' if grew else ''}"
    )
    return 1 if bad or grew else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
