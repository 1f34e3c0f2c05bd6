"""C++ memory requests refused inside a call, at every point a small call reaches: the first n
requests are granted and every later one refused, or only the one after them, for n = 0 to MOST,
on good and bad files and with each backtrace setting. A refusal may end the call with
MemoryError or, once the failure is known, with the file's own NativePanic message (a single
one also with the whole outcome); it never ends the process, and leaves nothing behind that
changes a later call or grows Python's blocks."""

import lumdex
import pytest
from plot_files import plot_text
from refusal_sweep import TESTS, TEXT_OF_REFUSAL, run_child, sweep_problems
from report_parsing import NOT_FOUND, NOTE, brief_names, split_reports, tail_kind

# Past the last request of every call here (57 at most, a full backtrace's); the sweep checks
# that it is.
MOST = 64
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
        "bad value": (
            plot_text([["1.5", "TIME"]], 12),
            12,
            ["NativePanic", ["Could not parse line: ParseFloatError { kind: Invalid }"]],
        ),
        "bad count": (
            plot_text([["1.5", "-2.25"]], 12, header="TIME 2 PARAMETERS"),
            12,
            [
                "NativePanic",
                ["The first line should end with the number of parameters:\n'TIME 2 PARAMETERS'"],
            ],
        ),
        "short file": ("  ZANDRO 3\n p0\n", 12, ["NativePanic", ["Failed to read line!"]]),
        "not UTF-8": (
            b"  ZANDRO 2\n p0\n p\xe9\n STEP 0\n" + value.encode() + b"\n",
            12,
            [
                "NativePanic",
                [
                    "Failed to read line!: Error { kind: InvalidData, "
                    'message: "stream did not contain valid UTF-8" }'
                ],
            ],
        ),
        "long CRLF line": (
            f"  ZANDRO 1\r\n p0\r\n STEP 0\r\n{LONG_LINE}\r\n",
            LONG_WIDTH,
            [
                "NativePanic",
                [f"byte index {LONG_WIDTH} is out of bounds of `{LONG_LINE[:256]}`[...]"],
            ],
        ),
    }
    return {
        name: (
            write_plot(content, f"case{k}.dat")
            if content is not None
            else str(tmp_path / "missing.dat"),
            width,
            expected,
        )
        for k, (name, (content, width, expected)) in enumerate(cases.items())
    }


# The good file after every refused run; every scenario unrefused only after the sweep; then a
# last failure, whose backtrace must name the module's frames.
CHILD = """
    import sys
    sys.path.insert(0, {tests!r})
    import lumdex
    from refusal_child import Child
    def outcome(thunk):
        try:
            return ["result", thunk()]
        except MemoryError as e:
            return ["MemoryError", list(e.args)]
        except BaseException as e:
            if type(e).__name__ == "NativePanic":
                return ["NativePanic", list(e.args)]
            return ["other", repr(e)]
    def reading(path, width):
        return lambda: lumdex.native_read_zandro(path, width)
    child = Child({preload!r}, {record!r}, outcome)
    scenarios = {{name: reading(path, width) for name, (path, width) in {scenarios!r}.items()}}
    child.sweep(scenarios, scenarios["good"], {most})
    child.baseline(scenarios)
    child.mark("trace")
    child.put(kind="trace", got=child.call(reading({missing!r}, 12)))
"""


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
            tail = segment[len(line) :]
        else:
            [(_, tail)] = split_reports(segment, value)
        shown = tail_kind(tail)
    except AssertionError as e:
        return f"report not well-formed: {e}"
    return None if shown in tails_allowed(setting, run["refused"]) else f"ends in {shown}"


def module_frames_named(tail: bytes, setting) -> bool:
    text = tail.decode()
    if setting == "full":
        unnamed = f" - <unknown>\n             at {lumdex.__file__} + 0x"
        return "lumdex::reader::read_plot_file(" in text and unnamed not in text
    names = brief_names(tail)
    return "<unknown>" not in names and any(
        n.startswith("lumdex::reader::read_plot_file(") for n in names
    )


def refusal_problem(got, unrefused) -> str | None:
    if got[0] == "MemoryError":
        if got[1] == [] or (len(got[1]) == 1 and TEXT_OF_REFUSAL.fullmatch(got[1][0])):
            return None
        return f"MemoryError{tuple(got[1])}"
    if got[0] == "NativePanic" and got == unrefused:
        return None
    return f"ended in {got}"


@pytest.mark.parametrize("setting", [None, "1", "full"], ids=["off", "brief", "full"])
def test_every_refusal_during_a_call(tmp_path, write_plot, refuse_new, setting):
    scenarios = write_scenarios(write_plot, tmp_path)
    record = tmp_path / "runs.jsonl"
    code = CHILD.format(
        tests=TESTS,
        preload=refuse_new,
        record=str(record),
        most=MOST,
        scenarios={name: s[:2] for name, s in scenarios.items()},
        missing=scenarios["missing"][0],
    )
    extra = {} if setting is None else {"LUMDEX_BACKTRACE": setting}
    sweep = run_child(code, refuse_new, record, ["result", "MemoryError", "NativePanic"], extra)
    # Any other message would say the file is not the case it is meant to be.
    problems = sweep_problems(
        sweep,
        {name: s[2] for name, s in scenarios.items()},
        ["result", GOOD_VALUES],
        refusal_problem,
        lambda segment, run: report_problem(segment, run, setting),
    )

    # A symbol table that could not be read under refusal is read at the next backtrace.
    [trace] = [r["got"] for r in sweep.lines if r["kind"] == "trace"]
    assert trace == ["NativePanic", [NOT_FOUND]]
    [(_, tail)] = split_reports(sweep.parts["trace"], [NOT_FOUND])
    if setting is None:
        assert tail in (NOTE, b"")
    elif not module_frames_named(tail, setting):
        problems.append(f"the last backtrace leaves the module's frames unnamed:\n{tail.decode()}")
    assert not problems, "\n".join([sweep.table, *problems[:40]])
