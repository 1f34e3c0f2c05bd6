"""Memory requests that the system refuses: a line of a few hundred MB, a header
line of millions of tokens, a table of millions of columns and a column of
millions of values, read under a lowered address-space limit; and the mapping of
the module's own symbol table for a backtrace."""

import json
import os
import struct

import lumdex
import pytest
from child_processes import run_py
from report_parsing import BRIEF, MISSING, NOT_FOUND, NOTE, brief_names, split_reports
from system_errors import WINDOWS

pytestmark = pytest.mark.skipif(
    WINDOWS, reason="refuses memory through the address-space limit (RLIMIT_AS): POSIX only"
)

MB = 1024 * 1024
POINTER = struct.calcsize("P")

# Reads `path` twice under a limit of `headroom` bytes above the current address space, then a
# good file without the limit; prints what each call gave.
CHILD = """
    import json, os, resource, lumdex
    good = os.path.join(os.path.dirname({path!r}), "good.dat")
    with open(good, "w") as f:
        f.write("  ZANDRO 2\\n p0\\n p1\\n STEP 0\\n" + "1.5".rjust(12) + "-2.25".rjust(12) + "\\n")
    def vm_size():
        for line in open("/proc/self/status"):
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    fds = sorted(os.listdir("/proc/self/fd"))
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (vm_size() + {headroom}, hard))
    results = []
    for _ in range(2):
        try:
            lumdex.native_read_zandro({path!r}, 12)
            results.append("no error")
        except MemoryError as e:
            results.append(e.args)
    results.append(lumdex.native_read_zandro(good, 12))
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    results.append(sorted(os.listdir("/proc/self/fd")) == fds)
    print(json.dumps(results))
"""


def long_nul_line(tmp_path):
    # A sparse file: 300 MB of NUL bytes without a line feed is one header line.
    path = tmp_path / "nul.dat"
    with open(path, "wb") as f:
        f.truncate(300 * MB)
    return path


def many_tokens(tmp_path):
    path = tmp_path / "tokens.dat"
    path.write_bytes(b"x " * (12 * MB) + b"\n")
    return path


def many_columns(tmp_path):
    count = 20_000_000
    path = tmp_path / "columns.dat"
    path.write_bytes(f"  ZANDRO {count}\n".encode() + b"\n" * count + b" STEP 0\n")
    return path


def long_column(tmp_path):
    # One parameter and 4.3 million blocks: its column outgrows 16 MB, and doubling asks for 32.
    path = tmp_path / "values.dat"
    path.write_bytes(b"  ZANDRO 1\n p0\n" + (b"\n" + b"1.5".rjust(12) + b"\n") * 4_300_000)
    return path


def check_size(case, size):
    if case == "line storage":
        assert 64 * MB < size <= 600 * MB
    elif case == "token list":
        # Each token is a view of 16 bytes; the list grows by doubling.
        assert size % 16 == 0 and (size // 16) & (size // 16 - 1) == 0 and size >= 16 * MB
    elif case == "value column":
        # Four bytes a value; the column's room doubles from 4 values.
        assert size % 4 == 0 and (size // 4) & (size // 4 - 1) == 0 and size >= 8 * MB
    else:
        # One empty column (three pointers) for each parameter after the first.
        assert size == (20_000_000 - 1) * 3 * POINTER


HEADROOM = 160 * MB
CASES = {
    "line storage": long_nul_line,
    "token list": many_tokens,
    "column table": many_columns,
    "value column": long_column,
}
# The value column needs a lower limit: the file would otherwise be hundreds of MB.
CASE_HEADROOM = {"value column": 24 * MB}


@pytest.mark.parametrize("case", list(CASES))
def test_refused_request_raises_memory_error_and_the_next_call_works(tmp_path, case):
    path = CASES[case](tmp_path)
    headroom = CASE_HEADROOM.get(case, HEADROOM)
    rc, out, err = run_py(CHILD.format(path=str(path), headroom=headroom), timeout=120)
    assert rc == 0, err
    first, second, good, fds_same = json.loads(out.decode().splitlines()[-1])
    assert first == second and len(first) == 1
    text = first[0]
    prefix, _, size = text.removesuffix(" bytes failed").rpartition(" ")
    assert prefix == "memory allocation of" and text.endswith(" bytes failed"), text
    check_size(case, int(size))
    # The note goes with the first report of the process only.
    assert err == f"{text}\n".encode() + NOTE + f"{text}\n".encode()
    assert good == [[1.5], [[-2.25]]]
    assert fds_same


def test_refused_request_with_backtraces(tmp_path):
    path = long_nul_line(tmp_path)
    rc, out, err = run_py(
        CHILD.format(path=str(path), headroom=HEADROOM),
        extra_env={"LUMDEX_BACKTRACE": "1"},
        timeout=120,
    )
    assert rc == 0, err
    text = json.loads(out.decode().splitlines()[-1])[0][0]
    line = f"{text}\n".encode()
    assert err.startswith(line)
    tail = err[len(line) : len(err) // 2]
    assert BRIEF.fullmatch(tail) and err == line + tail + line + tail, err[:2000]
    names = brief_names(tail)
    assert names[0].startswith("lumdex::failure::refuse_allocation(")
    assert any("LineReader" in n and "next_line" in n for n in names), names


# The module's own symbol table is read by mapping its file whole, at the first backtrace: with
# less address space left than the file's size, that read fails, and is tried again at the next.
SYMBOLS_CHILD = """
    import json, os, resource, lumdex
    def vm_size():
        for line in open("/proc/self/status"):
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    def fail():
        try:
            lumdex.native_read_zandro({missing!r}, 12)
        except BaseException as e:
            return [type(e).__name__, list(e.args)]
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (vm_size() + {headroom}, hard))
    first = fail()
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    os.write(2, b"<<unlimited>>\\n")
    print(json.dumps([first, fail()]))
"""


def test_symbol_table_refused_at_one_backtrace_is_read_at_the_next():
    headroom = min(64 * 1024, os.path.getsize(lumdex.__file__) // 2)
    rc, out, err = run_py(
        SYMBOLS_CHILD.format(missing=MISSING, headroom=headroom),
        extra_env={"LUMDEX_BACKTRACE": "1"},
    )
    assert rc == 0, err
    first, second = json.loads(out.decode().splitlines()[-1])
    assert first[0] in ("NativePanic", "MemoryError"), first
    assert second == ["NativePanic", [NOT_FOUND]]
    [(_, tail)] = split_reports(err.split(b"<<unlimited>>\n")[1], [NOT_FOUND])
    names = brief_names(tail)
    assert "<unknown>" not in names, tail.decode()
    assert any(n.startswith("lumdex::reader::read_plot_file(") for n in names), names
