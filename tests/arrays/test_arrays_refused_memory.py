"""C++ memory requests refused inside a lumdex_arrays call, at every point a small call reaches:
the first n requests are granted and every later one refused, for n = 0 to MOST, over reads and
looks at the header of good and bad files, a file object, a selection and a progress callback.
A refusal ends the call with the package's MemoryError or, once the failure is known, with the
file's own PlotFileError; never with another exception or the process's end, never with a word
on standard output or error, and the next call reads right."""

import lumdex_arrays
import pytest
from child_processes import why_a_preload_cannot_refuse
from plot_files import plot_text
from refusal_sweep import MARK, TESTS, TEXT_OF_REFUSAL, run_child, sweep_problems
from system_errors import FILE_NOT_FOUND, os_error, system_text

# Past the last request of every call here (30 at most); the sweep checks that it is.
MOST = 48
HEAD = "  ZANDRO PLOT FILE   3\n    1  TIME  S\n    2  P  PA\n    3  T  K\n"
NAMES = ["TIME", "P", "T"]
UNITS = ["S", "PA", "K"]
COLUMNS = [[1.5, 3.0], [-2.25, 4.0], [300.0, 301.5]]
GOOD = plot_text(
    [[repr(v) for v in block] for block in zip(*COLUMNS)],
    12,
    names=HEAD.splitlines()[1:],
    header=HEAD.splitlines()[0],
)
BAD_UTF8 = (
    "Failed to read line!: Error { kind: InvalidData, "
    'message: "stream did not contain valid UTF-8" }'
)


def plot(path, *, width=12, kept=(0, 1, 2), progress=None):
    out = {
        "path": path,
        "width": width,
        "header": HEAD.splitlines()[0],
        "labels": [HEAD.splitlines()[1 + i] for i in kept],
        "names": [NAMES[i] for i in kept],
        "units": [UNITS[i] for i in kept],
        "indices": list(kept),
        "n_timesteps": 2,
        "columns": [COLUMNS[i] for i in kept],
    }
    if progress is not None:
        out["progress"] = progress
    return ["result", out]


def failure(
    message,
    path,
    line=None,
    timestep=None,
    parameter=None,
    kind="PlotFileError",
    cause=None,
    errno=None,
):
    return [
        "PlotFileError",
        {
            "class": kind,
            "message": message,
            "path": path,
            "line": line,
            "timestep": timestep,
            "parameter": parameter,
            "errno": errno,
            "strerror": None if errno is None else system_text(errno),
            "cause": cause,
        },
    ]


def write_scenarios(tmp_path):
    """name -> (the call, outcome without refusal). A call is (function, source, width, options):
    a source ["stream", path] is that file's bytes in an io.BytesIO, "failing" a file object
    whose reads raise ValueError; the option progress=True records the first and last report."""
    files = {
        "good": GOOD,
        "bad value": HEAD + " STEP 0\n" + "".join(f.rjust(12) for f in ("1.5", "TIME", "3")) + "\n",
        "bad count": GOOD.replace("PLOT FILE   3", "3 PARAMETERS", 1),
        "short": "  ZANDRO 3\n p0\n",
        "not UTF-8": b"  ZANDRO 2\n p0\n p\xe9\n",
        "value line not UTF-8": HEAD.encode() + b" STEP 0\n 1.5\xff\n",
    }
    path = {}
    for name, content in files.items():
        path[name] = tmp_path / f"{name.replace(' ', '-')}.dat"
        path[name].write_bytes(content if isinstance(content, bytes) else content.encode())
    path = {name: str(p) for name, p in path.items()}
    missing = str(tmp_path / "missing.dat")
    size = len(GOOD.encode())
    return {
        "good": (("read", path["good"], 12, {}), plot(path["good"])),
        "good, width told": (("read", path["good"], None, {}), plot(path["good"])),
        "selection": (
            ("read", path["good"], None, {"parameters": [2, "TIME"]}),
            plot(path["good"], kept=(2, 0)),
        ),
        "progress": (
            ("read", path["good"], 12, {"progress": True}),
            plot(path["good"], progress=[[0, size], [size, size], True]),
        ),
        "file object": (("read", ["stream", path["good"]], None, {}), plot(None)),
        "info": (
            ("info", path["good"], None, {}),
            [
                "result",
                {
                    "path": path["good"],
                    "header": HEAD.splitlines()[0],
                    "labels": HEAD.splitlines()[1:],
                    "names": NAMES,
                    "units": UNITS,
                    "width": 12,
                    "n_parameters": 3,
                    "n_timesteps": 2,
                },
            ],
        ),
        "info, width not told": (
            ("info", path["value line not UTF-8"], None, {}),
            [
                "result",
                {
                    "path": path["value line not UTF-8"],
                    "header": HEAD.splitlines()[0],
                    "labels": HEAD.splitlines()[1:],
                    "names": NAMES,
                    "units": UNITS,
                    "width": None,
                    "n_parameters": 3,
                    "n_timesteps": 1,
                },
            ],
        ),
        "missing": (
            ("read", missing, 12, {}),
            failure(
                "Plot file not found!: " + os_error(FILE_NOT_FOUND, "NotFound"),
                missing,
                kind="PlotFileNotFoundError",
                errno=FILE_NOT_FOUND,
            ),
        ),
        "bad value": (
            ("read", path["bad value"], 12, {}),
            failure(
                "Could not parse line: ParseFloatError { kind: Invalid }",
                path["bad value"],
                line=6,
                timestep=0,
                parameter=1,
            ),
        ),
        "bad count": (
            ("read", path["bad count"], None, {}),
            failure(
                "The first line should end with the number of parameters:\n'  ZANDRO 3 PARAMETERS'",
                path["bad count"],
                line=1,
            ),
        ),
        "short file": (
            ("read", path["short"], 12, {}),
            failure("Failed to read line!", path["short"], line=3, parameter=1),
        ),
        "not UTF-8": (
            ("read", path["not UTF-8"], None, {}),
            failure(BAD_UTF8, path["not UTF-8"], line=3, parameter=1),
        ),
        "file object fails": (
            ("read", "failing", None, {}),
            failure(
                'Failed to read line!: Error { kind: Other, message: "ValueError: no" }',
                None,
                line=1,
                cause="ValueError",
            ),
        ),
    }


# Each call's result or failure as JSON; the good file after every refused run; every scenario
# unrefused only after the sweep.
CHILD = """
    import dataclasses, io, sys
    sys.path.insert(0, {tests!r})
    import lumdex_arrays
    from refusal_child import Child

    class Failing(io.RawIOBase):
        def readable(self):
            return True
        def readinto(self, buffer):
            raise ValueError("no")

    def summary(got):
        if isinstance(got, lumdex_arrays.PlotInfo):
            return dataclasses.asdict(got)
        fields = ("path", "width", "header", "labels", "names", "units", "indices", "n_timesteps")
        out = {{f: getattr(got, f) for f in fields}}
        out["columns"] = [values.tolist() for _, values in got.items()]
        return out

    def outcome(thunk):
        try:
            return ["result", thunk()]
        except MemoryError as e:
            return ["MemoryError", list(e.args)]
        except lumdex_arrays.PlotFileError as e:
            return ["PlotFileError", {{
                "class": type(e).__name__, "message": e.message, "path": e.path, "line": e.line,
                "timestep": e.timestep, "parameter": e.parameter,
                "errno": getattr(e, "errno", None), "strerror": getattr(e, "strerror", None),
                "cause": None if e.__cause__ is None else type(e.__cause__).__name__}}]
        except BaseException as e:
            return ["other", repr(e)]

    def calling(function, source, width, options):
        data = open(source[1], "rb").read() if isinstance(source, list) else None
        def call():
            reports = []
            kwargs = dict(options)
            if kwargs.pop("progress", False):
                kwargs["progress"] = lambda done, total: reports.append([done, total])
            where = (Failing() if source == "failing" else io.BytesIO(data) if data is not None
                     else source)
            got = summary(getattr(lumdex_arrays, function)(where, width, **kwargs))
            if reports:
                got["progress"] = [reports[0], reports[-1], reports == sorted(reports)]
            return got
        return call

    child = Child({preload!r}, {record!r}, outcome)
    scenarios = {{name: calling(*call) for name, call in {scenarios!r}.items()}}
    child.sweep(scenarios, scenarios["good"], {most})
    child.baseline(scenarios)
"""


def refusal_problem(got, unrefused) -> str | None:
    if got[0] == "MemoryError":
        # The package's own text, never the interpreter's bare MemoryError.
        if len(got[1]) == 1 and TEXT_OF_REFUSAL.fullmatch(got[1][0]):
            return None
        return f"MemoryError{tuple(got[1])}"
    if got[0] == "PlotFileError" and got == unrefused:
        return None
    return f"ended in {got}"


def test_every_refusal_during_a_call(tmp_path, refuse_new):
    if reason := why_a_preload_cannot_refuse(lumdex_arrays._native.__file__):
        pytest.skip(reason)
    scenarios = write_scenarios(tmp_path)
    record = tmp_path / "runs.jsonl"
    code = CHILD.format(
        tests=TESTS,
        preload=refuse_new,
        record=str(record),
        most=MOST,
        scenarios={name: call for name, (call, _) in scenarios.items()},
    )
    sweep = run_child(code, refuse_new, record, ["result", "MemoryError", "PlotFileError"])
    problems = sweep_problems(
        sweep,
        {name: want for name, (_, want) in scenarios.items()},
        scenarios["good"][1],
        refusal_problem,
        lambda segment, run: segment and f"wrote {segment[:300]!r}",
    )
    # Nor anything between the runs: the package writes no report, ever.
    for stream, written in (("output", sweep.out), ("error", MARK.sub(b"", sweep.err))):
        if written:
            problems.append(f"standard {stream} holds {written[:300]!r}")
    assert not problems, "\n".join([sweep.table, *problems[:40]])
