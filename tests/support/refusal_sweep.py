"""The parent's side of a refused-memory sweep (refusal_child.py is the child's): runs the child,
reads its record back and judges every run by the rules that hold for any package; what a
refused call may end in, and what it may write, each package's sweep says."""

from __future__ import annotations

import json
import re
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

import pytest
from child_processes import run_py
from refusal_child import blocks_allowed

TESTS = str(Path(__file__).resolve().parent)

TEXT_OF_REFUSAL = re.compile(r"memory allocation (of \d+ bytes )?failed")

MARK = re.compile(rb"<<([^>\n]+)>>\n")


@dataclass
class SweepRecord:
    lines: list[dict]
    runs: list[dict]
    baseline: dict[str, dict]  # name -> {"got", "requests"} of the unrefused call
    parts: dict[str, bytes]  # what each marked part of the child's standard error holds
    out: bytes
    err: bytes
    table: str


def segments(err: bytes) -> dict[str, bytes]:
    parts = MARK.split(err)
    return {parts[i].decode(): parts[i + 1] for i in range(1, len(parts), 2)}


def run_mark(run: dict) -> str:
    """The mark a run's part of standard error starts with."""
    return f"run {run['mode']} {run['name']} {run['n']}"


def outcome_table(
    runs: list[dict], started: dict[str, bytes], columns: list[str], baseline: dict[str, dict]
) -> str:
    """How each scenario's runs ended, the runs that never did counted as aborts."""
    columns = [*columns, "other", "abort"]
    counts: dict[str, dict[str, int]] = {}
    for run in runs:
        row = f"{run['mode']} {run['name']}"
        counts.setdefault(row, dict.fromkeys(columns, 0))[run["got"][0]] += 1
    ended = {run_mark(r) for r in runs}
    for label in started:
        if label.startswith("run ") and label not in ended:
            row = label[4:].rpartition(" ")[0]
            counts.setdefault(row, dict.fromkeys(columns, 0))["abort"] += 1
    lines = [f"{'mode scenario':30}" + "".join(f"{c:>14}" for c in columns) + f"{'requests':>10}"]
    for key, row in counts.items():
        name = key.partition(" ")[2]
        requests = baseline[name]["requests"] if name in baseline else "?"
        lines.append(f"{key:30}" + "".join(f"{row[c]:14}" for c in columns) + f"{requests:>10}")
    return "\n".join(lines)


def run_child(
    code: str, preload: str, record: Path, columns: list[str], extra_env: dict | None = None
) -> SweepRecord:
    """Runs the child's code with the preload; fails, with the table so far, if it dies."""
    rc, out, err = run_py(code, extra_env={"LD_PRELOAD": preload, **(extra_env or {})}, timeout=120)
    text = record.read_text() if record.exists() else ""
    lines = [json.loads(line) for line in text.splitlines()]
    runs = [r for r in lines if r["kind"] == "run"]
    baseline = {r["name"]: r for r in lines if r["kind"] == "baseline"}
    parts = segments(err)
    table = outcome_table(runs, parts, columns, baseline)
    if rc != 0:
        last = list(parts)[-1] if parts else "(before the first run)"
        pytest.fail(
            f"the child ended with {rc} in {last}, writing\n"
            f"{err[err.rfind(b'<<') :][-1500:].decode(errors='replace')}\n{table}"
        )
    return SweepRecord(lines, runs, baseline, parts, out, err, table)


def run_problem(
    run: dict, unrefused: list, refusal_problem: Callable[[list, list], str | None]
) -> str | None:
    """What is wrong with how one run ended, or None."""
    if run["refused"] == 0:
        if run["requests"] > run["n"]:
            return f"{run['requests']} requests granted though only {run['n']} were to be"
        return None if run["got"] == unrefused else f"gave {run['got']} with nothing refused"
    # A single refusal may also be one the call does without, its outcome whole.
    if run["mode"] == "once" and run["got"] == unrefused:
        return None
    return refusal_problem(run["got"], unrefused)


def blocks_problem(record: SweepRecord) -> str | None:
    rounds = [line for line in record.lines if line["kind"] == "blocks"]
    if rounds and min(r["grown"] for r in rounds) <= blocks_allowed(rounds[0]["runs"]):
        return None
    return (
        f"Python's blocks grew by {[r['grown'] for r in rounds]} in rounds of "
        f"{rounds[0]['runs'] if rounds else '?'} runs: refused calls leak"
    )


def sweep_problems(
    record: SweepRecord,
    expected: dict[str, list],
    good: list,
    refusal_problem: Callable[[list, list], str | None],
    segment_problem: Callable[[bytes, dict], str | None],
) -> list[str]:
    """What is wrong in the sweep: a scenario that is not the case it is meant to be, a sweep
    that stops before a call's last request, a run that refused nothing, a run that ended
    wrong (`refusal_problem(got, unrefused)` judges the refused ones), what a run wrote to
    standard error (`segment_problem(segment, run)`), a good call after a refused run that did
    not give `good`, and Python's blocks growing round after round."""
    problems = [p for p in [blocks_problem(record)] if p]
    for name, want in expected.items():
        base = record.baseline[name]
        if base["got"] != want:
            problems.append(f"{name}: gives {base['got']} unrefused, not {want}")
        for mode in ("from", "once"):
            last = max(
                (r for r in record.runs if (r["mode"], r["name"]) == (mode, name)),
                key=lambda r: r["n"],
            )
            if last["n"] < base["requests"] or last["refused"]:
                problems.append(
                    f"{mode} {name}: the sweep ends at n={last['n']}, before the "
                    f"call's last request ({base['requests']} unrefused)"
                )
    for run in record.runs:
        where = (
            f"{run['mode']} {run['name']} n={run['n']} ({run['refused']} of "
            f"{run['requests']} refused)"
        )
        if run["n"] == 0 and run["refused"] == 0:
            problems.append(f"{where}: the preload refused nothing")
        for found in (
            run_problem(run, record.baseline[run["name"]]["got"], refusal_problem),
            segment_problem(record.parts[run_mark(run)], run),
        ):
            if found:
                problems.append(f"{where}: {found}")
        if run["refused"] and run["after"] != good:
            problems.append(f"{where}: the good call then gave {run['after']}")
    return problems
