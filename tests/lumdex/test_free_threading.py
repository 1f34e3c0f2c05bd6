"""Both modules without the interpreter lock: it stays off once they are imported, calls of
every kind from many threads at once give the one-thread outcomes with whole reports, and a
read of native_read_zandro holds up no garbage collection in another thread. The mixed calls
run on the build with the lock too, where they must give the same outcomes."""

from __future__ import annotations

import json
import os
import subprocess
import sys

import pytest
from child_processes import run_py
from interpreters import needs_free_threading
from report_parsing import HEAD, MISSING, NOTE

# Part of what a release checks of each wheel: on a free-threaded build, the truth of running
# without the lock.
pytestmark = pytest.mark.smoke


@needs_free_threading
def test_importing_both_modules_leaves_the_lock_off():
    # Isolated (-I), with the lock left to the modules: PYTHON_GIL would decide it otherwise. A
    # module that needs the lock turns it on at import, with a RuntimeWarning (an error here).
    env = {k: v for k, v in os.environ.items() if k != "PYTHON_GIL"}
    code = (
        "import sys, lumdex, lumdex_arrays; "
        "print(sys._is_gil_enabled(), sorted(m for m in sys.modules if 'lumdex' in m))"
    )
    proc = subprocess.run(
        [sys.executable, "-I", "-W", "error", "-c", code],
        capture_output=True,
        text=True,
        env=env,
        timeout=60,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split(" ", 1)[0] == "False", proc.stdout


PARAMETERS = 4
BLOCKS = 3000
WIDTH = 12


def write_files(tmp_path) -> dict[str, str]:
    head = f"  ZANDRO {PARAMETERS}\n" + "".join(f" P{p} U\n" for p in range(PARAMETERS))
    blocks = [
        f" STEP {b}\n"
        + "".join(
            f"{(b * PARAMETERS + p) * 0.37 - 500:.6g}".rjust(WIDTH) for p in range(PARAMETERS)
        )
        + "\n"
        for b in range(BLOCKS)
    ]
    bad = list(blocks)
    bad[BLOCKS // 2] = bad[BLOCKS // 2][: -WIDTH - 1] + "bad!!".rjust(WIDTH) + "\n"
    texts = {
        "good": head + "".join(blocks),
        # A value no number rule takes, halfway: a read in threads meets it in a later chunk.
        "bad": head + "".join(bad),
        # The last block cut short in the middle of its value line.
        "cut": head + "".join(blocks)[: -WIDTH - 3],
    }
    files = {}
    for name, text in texts.items():
        path = tmp_path / f"{name}.plt"
        path.write_text(text)
        files[name] = str(path)
    files["missing"] = MISSING
    return files


# Each outcome as JSON: the values' bytes by digest, a failure by its type, text and place.
CHILD = """
    import hashlib, json, struct, sys, threading, lumdex, lumdex_arrays
    files = {files!r}
    threads, rounds = {threads}, {rounds}
    panic_types = set()

    def failed(error):
        if type(error).__name__ == "NativePanic":
            panic_types.add(id(type(error)))
        return [type(error).__qualname__, [str(a) for a in error.args],
                [getattr(error, a, None) for a in ("path", "line", "timestep", "parameter")]]

    def plot(result):
        if isinstance(result, BaseException):
            return failed(result)
        digest = hashlib.sha256()
        for name in result:
            digest.update(name.encode() + b"=" + bytes(memoryview(result[name])) + b";")
        return ["plot", digest.hexdigest()]

    def native(name):
        try:
            first, others = lumdex.native_read_zandro(files[name], {width})
        except BaseException as error:
            return failed(error)
        digest = hashlib.sha256()
        for column in [first, *others]:
            digest.update(struct.pack(f"<{{len(column)}}d", *column) + b";")
        return ["lists", len(others), digest.hexdigest()]

    def arrays(name, count):
        try:
            return plot(lumdex_arrays.read(files[name], {width}, threads=count))
        except BaseException as error:
            return failed(error)

    def many(_):
        paths = [files[n] for n in ("good", "bad", "cut", "missing", "good")]
        return [plot(r) for r in lumdex_arrays.read_many(paths, {width}, errors="return", workers=3)]

    calls = [(kind, name) for kind in ("native", "arrays1", "arrays4") for name in sorted(files)]
    calls.append(("many", ""))

    def call(kind, name):
        if kind == "native":
            return native(name)
        if kind == "many":
            return many(name)
        return arrays(name, 1 if kind == "arrays1" else 4)

    outcomes = [[] for _ in range(threads)]
    barrier = threading.Barrier(threads)

    def work(k):
        barrier.wait()
        # Every thread fails first, all at once: the first failures of a process race to make
        # the exception type and to write the one note.
        for i in range(rounds):
            kind, name = ("native", "missing") if i == 0 else calls[(i + k) % len(calls)]
            outcomes[k].append([kind, name, call(kind, name)])

    if threads == 1:
        work(0)
    else:
        workers = [threading.Thread(target=work, args=(k,)) for k in range(threads)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
    print(json.dumps({{"outcomes": outcomes, "panic_types": len(panic_types)}}))
"""


def run_calls(files, threads, rounds):
    code = CHILD.format(files=files, threads=threads, rounds=rounds, width=WIDTH)
    rc, out, err = run_py(code, timeout=120)
    assert rc == 0, err[-2000:]
    return json.loads(out.decode().splitlines()[-1]), out, err


@pytest.mark.parametrize("threads", [8, 32])
def test_mixed_calls_from_many_threads_give_the_one_thread_outcomes(tmp_path, threads):
    files = write_files(tmp_path)
    alone, _, _ = run_calls(files, 1, 1 + 13)
    expected = {(kind, name): outcome for kind, name, outcome in alone["outcomes"][0]}
    assert len(expected) == 13
    # The damaged files fail, and each the same way in both modules.
    assert expected[("native", "bad")][0] == "NativePanic"
    assert expected[("arrays4", "bad")][1] == expected[("native", "bad")][1]
    assert expected[("arrays1", "cut")] == expected[("arrays4", "cut")]

    got, out, err = run_calls(files, threads, 10 * 13 * 32 // threads)
    native_failures = 0
    for per_thread in got["outcomes"]:
        for kind, name, outcome in per_thread:
            assert outcome == expected[(kind, name)], (kind, name)
            native_failures += kind == "native" and outcome[0] == "NativePanic"
    assert got["panic_types"] == 1
    assert out.decode().splitlines()[:-1] == []

    # Standard error is one whole report per failed native_read_zandro call; the first alone
    # carries the note.
    messages = {
        m for outcome in expected.values() if outcome[0] == "NativePanic" for m in outcome[1]
    }
    tails = []
    pos = 0
    while pos < len(err):
        head = HEAD.match(err, pos)
        assert head, err[pos : pos + 600]
        pos = head.end()
        body = next(
            (m.encode() + b"\n" for m in messages if err.startswith(m.encode() + b"\n", pos)), None
        )
        assert body is not None, err[pos : pos + 600]
        pos += len(body)
        following = err.find(b"\nthread '<unnamed>' (", pos)
        end = len(err) if following < 0 else following
        tails.append(err[pos:end])
        pos = end
    assert len(tails) == native_failures
    assert tails[0] == NOTE and all(tail == b"" for tail in tails[1:])


# A read of the 100 MB file takes most of a second; a collection started in another thread
# meanwhile must end long before it. An attached reader would hold it up to the read's end: a
# collection stops every attached thread.
COLLECTION = """
    import gc, json, os, threading, time, lumdex
    path = {path!r}
    def bytes_read():
        with open("/proc/self/io") as io:
            return next(int(line.split()[1]) for line in io if line.startswith("rchar:"))
    ended = {{}}
    def read():
        lumdex.native_read_zandro(path, 12)
        ended["read"] = time.monotonic()
    before = bytes_read()
    reader = threading.Thread(target=read)
    reader.start()
    # The read is under way once the process has read a MiB (the file is read at offsets).
    while bytes_read() - before < 1 << 20:
        time.sleep(0.0005)
    gc.collect()
    ended["collection"] = time.monotonic()
    reader.join()
    print(json.dumps(ended))
"""


@needs_free_threading
@pytest.mark.skipif(
    not sys.platform.startswith("linux"), reason="watches what the process reads in /proc"
)
def test_a_collection_does_not_wait_for_a_read(large_file):
    rc, out, err = run_py(COLLECTION.format(path=large_file), timeout=120)
    assert rc == 0, err[-2000:]
    ended = json.loads(out.decode().splitlines()[-1])
    assert ended["collection"] < ended["read"] - 0.1, ended
