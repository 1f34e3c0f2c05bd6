"""C++ memory requests refused inside a call, at every point a small call reaches: the first n
requests are granted and every later one refused, for n = 0 to MOST, on good and bad files and
with each backtrace setting. A refusal may end the call with MemoryError or, once the failure
is known, with the file's own NativePanic message; it never ends the process, and leaves
nothing behind that changes a later call."""

import json
import re

import pytest

import lumdex

from conftest import plot_text, run_py
from report_parsing import NOT_FOUND, NOTE, brief_names, split_reports, tail_kind

MOST = 40
GOOD_VALUES = [[1.5, 3.0], [[-2.25, 4.0]]]
# Longer than the 8192-byte read buffer, so it is gathered across refills.
LONG_LINE = "1.5".rjust(12) * 800
LONG_WIDTH = len(LONG_LINE) + 1


def write_scenarios(write_plot, tmp_path):
    """name -> (path, width, outcome without refusal)."""
    value = "".join(f.rjust(12) for f in ("1.5", "-2.25"))
    cases = {
        "good": (plot_text([["1.5", "-2.25"], ["3.0", "4.0"]], 12), 12, ["result", GOOD_VALUES]),
        "missing": (None, 12, ["NativePanic", [NOT_FOUND]]),
        "bad value": (plot_text([["1.5", "TIME"]], 12), 12,
                      ["NativePanic", ["Could not parse line: ParseFloatError { kind: Invalid }"]]),
        "bad count": (plot_text([["1.5", "-2.25"]], 12, header="TIME 2 PARAMETERS"), 12, [
            "NativePanic",
            ["The first line should end with the number of parameters:\n'TIME 2 PARAMETERS'"]]),
        "short file": ("  ZANDRO 3\n p0\n", 12, ["NativePanic", ["Failed to read line!"]]),
        "not UTF-8": (b"  ZANDRO 2\n p0\n p\xe9\n STEP 0\n" + value.encode() + b"\n", 12, [
            "NativePanic", ['Failed to read line!: Error { kind: InvalidData, '
                            'message: "stream did not contain valid UTF-8" }']]),
        "long CRLF line": (f"  ZANDRO 1\r\n p0\r\n STEP 0\r\n{LONG_LINE}\r\n", LONG_WIDTH, [
            "NativePanic",
            [f"byte index {LONG_WIDTH} is out of bounds of `{LONG_LINE[:256]}`[...]"]]),
    }
    return {name: (write_plot(content, f"case{k}.dat") if content is not None
                   else str(tmp_path / "missing.dat"), width, expected)
            for k, (name, (content, width, expected)) in enumerate(cases.items())}


# One line of JSON per run, written as it ends, so that a child that dies still tells what came
# before; every run starts with a mark on fd 2, so that each one's report can be told apart.
CHILD = """
    import ctypes, json, os, lumdex
    lib = ctypes.CDLL({preload!r})
    lib.refuse_new_arm.argtypes = [ctypes.c_ulong]
    lib.refuse_new_refused.restype = ctypes.c_ulong
    lib.refuse_new_requests.restype = ctypes.c_ulong
    scenarios = {scenarios!r}
    record = os.open({record!r}, os.O_WRONLY | os.O_CREAT | os.O_APPEND)
    def put(**fields):
        os.write(record, (json.dumps(fields) + "\\n").encode())
    def mark(text):
        os.write(2, ("<<" + text + ">>\\n").encode())
    def call(path, width, grant=None):
        if grant is not None:
            lib.refuse_new_arm(grant)
        try:
            return ["result", lumdex.native_read_zandro(path, width)]
        except MemoryError as e:
            return ["MemoryError", list(e.args)]
        except BaseException as e:
            if type(e).__name__ == "NativePanic":
                return ["NativePanic", list(e.args)]
            return ["other", repr(e)]
        finally:
            lib.refuse_new_disarm()
    good = scenarios["good"]
    for name, (path, width) in scenarios.items():
        for n in range({most} + 1):
            mark(f"run {{name}} {{n}}")
            got = call(path, width, n)
            refused, requests = lib.refuse_new_refused(), lib.refuse_new_requests()
            after = call(*good) if refused else None
            put(kind="run", name=name, n=n, got=got, refused=refused, requests=requests, after=after)
    # Only now unrefused: the first failure of the process has to meet the refusals.
    mark("baseline")
    for name, (path, width) in scenarios.items():
        put(kind="baseline", name=name, got=call(path, width))
    mark("trace")
    put(kind="trace", got=call(scenarios["missing"][0], 12))
"""

TEXT_OF_REFUSAL = re.compile(r"memory allocation (of \d+ bytes )?failed")


def tails_allowed(setting, refused):
    if setting is None:
        return {"note", "none"}
    trace = "full" if setting == "full" else "brief"
    # Under refusal a report may give up its backtrace, never its message.
    return {trace, "none"} if refused else {trace}


def report_problem(segment: bytes, run, setting) -> str | None:
    """What is wrong with the standard error of one call, or None."""
    kind, value = run["got"]
    if kind == "result" or (kind == "MemoryError" and value == []):
        # Success writes nothing, nor does the interpreter's own MemoryError.
        return None if segment == b"" else f"wrote {segment[:300]!r}"
    if kind not in ("MemoryError", "NativePanic"):
        return None
    try:
        if kind == "MemoryError":
            line = f"{value[0]}\n".encode()
            assert segment.startswith(line), segment[:300]
            tail = segment[len(line):]
        else:
            [(_, tail)] = split_reports(segment, value)
        shown = tail_kind(tail)
    except AssertionError as e:
        return f"report not well-formed: {e}"
    return None if shown in tails_allowed(setting, run["refused"]) else f"ends in {shown}"


def outcome_problem(run, expected) -> str | None:
    got = run["got"]
    if run["refused"] == 0:
        if run["requests"] > run["n"]:
            return f"{run['requests']} requests granted though only {run['n']} were to be"
        return None if got == expected else f"gave {got} with nothing refused"
    if got[0] == "MemoryError":
        if got[1] == [] or (len(got[1]) == 1 and TEXT_OF_REFUSAL.fullmatch(got[1][0])):
            return None
        return f"MemoryError{tuple(got[1])}"
    if got[0] == "NativePanic" and got == expected:
        return None
    return f"ended in {got}"


def segments(err: bytes) -> dict[str, bytes]:
    """What each marked part of the child's standard error holds."""
    parts = re.split(rb"<<([^>\n]+)>>\n", err)
    return {parts[i].decode(): parts[i + 1] for i in range(1, len(parts), 2)}


def outcome_table(runs, started) -> str:
    columns = ["result", "MemoryError", "NativePanic", "other", "abort"]
    counts = {}
    for run in runs:
        counts.setdefault(run["name"], dict.fromkeys(columns, 0))[run["got"][0]] += 1
    ended = {f"run {r['name']} {r['n']}" for r in runs}
    for label in started:
        if label.startswith("run ") and label not in ended:
            counts.setdefault(label[4:].rpartition(" ")[0], dict.fromkeys(columns, 0))["abort"] += 1
    lines = [f"{'scenario':16}" + "".join(f"{c:>13}" for c in columns)]
    for name, row in counts.items():
        lines.append(f"{name:16}" + "".join(f"{row[c]:13}" for c in columns))
    return "\n".join(lines)


def module_frames_named(tail: bytes, setting) -> bool:
    text = tail.decode()
    if setting == "full":
        unnamed = f" - <unknown>\n             at {lumdex.__file__} + 0x"
        return "lumdex::reader::read_plot_file(" in text and unnamed not in text
    names = brief_names(tail)
    return "<unknown>" not in names and any(
        n.startswith("lumdex::reader::read_plot_file(") for n in names)


@pytest.mark.parametrize("setting", [None, "1", "full"], ids=["off", "brief", "full"])
def test_every_refusal_during_a_call(tmp_path, write_plot, refuse_new, setting):
    scenarios = write_scenarios(write_plot, tmp_path)
    record = tmp_path / "runs.jsonl"
    code = CHILD.format(preload=refuse_new, record=str(record), most=MOST,
                        scenarios={name: s[:2] for name, s in scenarios.items()})
    extra = {"LD_PRELOAD": refuse_new}
    if setting is not None:
        extra["LUMDEX_BACKTRACE"] = setting
    rc, out, err = run_py(code, extra_env=extra, timeout=120)
    lines = [json.loads(line) for line in record.read_text().splitlines()] if record.exists() else []
    runs = [r for r in lines if r["kind"] == "run"]
    parts = segments(err)
    table = outcome_table(runs, parts)
    if rc != 0:
        last = list(parts)[-1] if parts else "(before the first run)"
        pytest.fail(f"the child ended with {rc} in {last}, writing\n"
                    f"{err[err.rfind(b'<<'):][-1500:].decode(errors='replace')}\n{table}")

    problems = []
    baseline = {r["name"]: r["got"] for r in lines if r["kind"] == "baseline"}
    for name, (_, _, expected) in scenarios.items():
        # Any other message would say the file is not the case it is meant to be.
        if baseline[name] != expected:
            problems.append(f"{name}: gives {baseline[name]} unrefused, not {expected}")
    for run in runs:
        where = f"{run['name']} n={run['n']} ({run['refused']} of {run['requests']} refused)"
        if run["n"] == 0 and run["refused"] == 0:
            problems.append(f"{where}: the preload refused nothing")
        for problem in (outcome_problem(run, baseline[run["name"]]),
                        report_problem(parts[f"run {run['name']} {run['n']}"], run, setting)):
            if problem:
                problems.append(f"{where}: {problem}")
        if run["refused"] and run["after"] != ["result", GOOD_VALUES]:
            problems.append(f"{where}: the good file then gave {run['after']}")

    # A symbol table that could not be read under refusal is read at the next backtrace.
    [trace] = [r["got"] for r in lines if r["kind"] == "trace"]
    assert trace == ["NativePanic", [NOT_FOUND]]
    [(_, tail)] = split_reports(parts["trace"], [NOT_FOUND])
    if setting is None:
        assert tail in (NOTE, b"")
    elif not module_frames_named(tail, setting):
        problems.append(f"the last backtrace leaves the module's frames unnamed:\n{tail.decode()}")
    assert not problems, "\n".join([table, *problems[:40]])
