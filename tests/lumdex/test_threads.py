"""Many threads calling at once, on good and bad files."""

import json
import re

import pytest
from child_processes import run_py
from report_parsing import BRIEF, HEAD, MISSING, NOT_FOUND, NOTE

THREADS = 8
CALLS = 300
LONG_HEADER = "H" * 900 + " x"

CHILD = """
    import json, threading, lumdex
    files = {files!r}
    expected_good = {expected_good!r}
    barrier = threading.Barrier({threads})
    outcomes = [[] for _ in range({threads})]
    def work(k):
        barrier.wait()
        for i in range({calls}):
            name = ["good", "missing", "long", "value"][(i + k) % 4]
            try:
                result = lumdex.native_read_zandro(files[name], 12)
                outcomes[k].append([name, result == expected_good])
            except BaseException as e:
                outcomes[k].append([name, e.args[0]])
    threads = [threading.Thread(target=work, args=(k,)) for k in range({threads})]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(json.dumps(outcomes))
"""


def write_files(tmp_path):
    good = tmp_path / "good.dat"
    blocks = "".join(
        f" STEP {b}\n" + "".join(f"{b * 3 + p}.5".rjust(12) for p in range(3)) + "\n"
        for b in range(4)
    )
    good.write_text("  ZANDRO 3\n p0\n p1\n p2\n" + blocks)
    expected = (
        [b * 3 + 0.5 for b in range(4)],
        [[b * 3 + p + 0.5 for b in range(4)] for p in (1, 2)],
    )
    long = tmp_path / "long.dat"
    long.write_text(LONG_HEADER + "\n")
    value = tmp_path / "value.dat"
    value.write_text("  ZANDRO 1\n p0\n STEP 0\n" + "1.0e".rjust(12) + "\n")
    files = {"good": str(good), "missing": MISSING, "long": str(long), "value": str(value)}
    return files, expected


MESSAGES = {
    "missing": NOT_FOUND,
    "long": "The first line should end with the number of parameters:\n'" + LONG_HEADER + "'",
    "value": "Could not parse line: ParseFloatError { kind: Invalid }",
}


@pytest.mark.parametrize("setting", [None, "1"], ids=["note", "brief"])
def test_concurrent_calls(tmp_path, setting):
    files, expected_good = write_files(tmp_path)
    code = CHILD.format(files=files, expected_good=expected_good, threads=THREADS, calls=CALLS)
    extra = None if setting is None else {"LUMDEX_BACKTRACE": setting}
    rc, out, err = run_py(code, extra_env=extra, timeout=300)
    assert rc == 0, err[-2000:]
    outcomes = json.loads(out.decode().splitlines()[-1])

    counts = {name: 0 for name in MESSAGES}
    for per_thread in outcomes:
        assert len(per_thread) == CALLS
        for name, got in per_thread:
            if name == "good":
                assert got is True
            else:
                assert got == MESSAGES[name]
                counts[name] += 1
    # Every bad-count call wrote its line to standard output, each line whole.
    stdout_lines = out.decode().splitlines()[:-1]
    assert stdout_lines == ["Error: 'x' is not a valid number of parameters!"] * counts["long"]

    # Standard error is a sequence of whole reports, one per failed call.
    seen = {name: 0 for name in MESSAGES}
    tails = []
    pos = 0
    while pos < len(err):
        m = HEAD.match(err, pos)
        assert m, err[pos : pos + 600]
        pos = m.end()
        for name, message in MESSAGES.items():
            body = message.encode() + b"\n"
            if err.startswith(body, pos):
                seen[name] += 1
                pos += len(body)
                break
        else:
            raise AssertionError(err[pos : pos + 600])
        nxt = err.find(b"\nthread '<unnamed>' (", pos)
        end = len(err) if nxt < 0 else nxt
        tails.append(err[pos:end])
        pos = end
    assert seen == counts
    if setting is None:
        assert tails[0] == NOTE and all(t == b"" for t in tails[1:])
    else:
        assert all(BRIEF.fullmatch(t) for t in tails)
        assert not any(NOTE in t for t in tails)
    assert len(set(re.findall(rb"thread '<unnamed>' \((\d+)\)", err))) == THREADS
