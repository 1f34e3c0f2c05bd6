"""docs/lumdex.md tells the truth: its worked examples run as shown, every message in its
exception tables is the module's, while every message the module gives is in the tables, and
its system codes are those of the platform the suite runs on."""

from __future__ import annotations

import doctest
import os
import re
import subprocess
import sys
from pathlib import Path

import lumdex
import pytest
from system_errors import WINDOWS

DOC = (Path(__file__).resolve().parents[2] / "docs" / "lumdex.md").read_text(encoding="utf-8")
FN = lumdex.native_read_zandro


def block_after(marker: str) -> str:
    match = re.search(
        re.escape(f"<!-- worked example: {marker} -->") + r"\n```\w+\n(.*?)```", DOC, re.DOTALL
    )
    assert match, marker
    return match.group(1)


def test_worked_example_runs_as_shown(tmp_path, monkeypatch):
    (tmp_path / "demo.plt").write_text(block_after("demo.plt"), encoding="utf-8")
    monkeypatch.chdir(tmp_path)
    test = doctest.DocTestParser().get_doctest(
        block_after("session"), {}, "lumdex", "docs/lumdex.md", 0
    )
    runner = doctest.DocTestRunner(optionflags=doctest.REPORT_NDIFF)
    runner.run(test)
    assert runner.summarize(verbose=False) == (0, len(test.examples))


def section(title: str) -> str:
    return DOC.split(f"\n## {title}\n", 1)[1].split("\n## ", 1)[0]


CODE_SPAN = re.compile(r"``\s?(.+?)\s?``|`([^`]+)`")
# {name} stands for a value, {…} for the ellipsis of a long line; "{ kind: Empty }" is text.
PLACEHOLDER = re.compile(r"(\{…\}|\{[a-z][a-z ]*\})")


def templates(cell: str) -> list[str]:
    spans = [a or b for a, b in CODE_SPAN.findall(cell)]
    return ["\n".join(spans)] if " + line feed + " in cell else spans


def table_templates() -> dict[str, re.Pattern[str]]:
    """Message template -> pattern, from the message column of the two tables."""
    found = {}
    for line in section("Exceptions").splitlines():
        cells = [c.strip() for c in line.strip("|").split(" | ")]
        if len(cells) == 3 and cells[0] != "Exception" and not cells[0].startswith("---"):
            column = cells[1]  # exception, message, cause
        elif len(cells) == 2 and cells[0] not in ("Message", "---"):
            column = cells[0]  # message, cause
        else:
            continue
        for template in templates(column):
            pattern = "".join(
                r"(?:\[\.\.\.\])?"
                if part == "{…}"
                else ".+?"
                if PLACEHOLDER.fullmatch(part)
                else re.escape(part)
                for part in PLACEHOLDER.split(template)
            )
            found[template] = re.compile(pattern, re.DOTALL)
    return found


class Index:
    def __init__(self, value: int):
        self.value = value

    def __index__(self) -> int:
        return self.value


def message_of(call) -> str:
    with pytest.raises(BaseException) as info:
        call()
    assert type(info.value).__module__ in ("builtins", "native_runtime")
    return str(info.value)


def test_every_message_is_in_the_tables(tmp_path):
    def plot(text: str | bytes, name: str = "f.plt") -> str:
        path = tmp_path / name
        path.write_bytes(text.encode() if isinstance(text, str) else text)
        return str(path)

    good = plot("H 2\na\nb\nS\n         1.0         2.0\n", "good.plt")
    calls = [
        lambda: FN(good, 12, 3),
        lambda: FN(good, 12, Good=1),
        lambda: FN(good, file_path=good),
        lambda: FN(good),
        lambda: FN(),
        lambda: FN(b"x", 12),
        lambda: FN(None, 12),
        lambda: FN("\udc80", 12),
        lambda: FN(good, 12.0),
        lambda: FN(good, -1),
        lambda: FN(good, 2**64),
        lambda: FN(good, 2**32),
        lambda: FN(str(tmp_path / "missing.plt"), 12),
        lambda: FN(str(tmp_path), 12),
        lambda: FN(str(tmp_path / "a\0b"), 12),
        lambda: FN(plot(""), 12),
        lambda: FN(plot("H 2\na\n"), 12),
        lambda: FN(plot("H 0\n"), 12),
        lambda: FN(plot("H 1\n\xff\n".encode("latin-1")), 12),
        lambda: FN(plot("H 1\na\nS\n"), 12),
        lambda: FN(plot("H 2\na\nb\nS\n         1.0\n"), 12),
        lambda: FN(plot("H 2\na\nb\nS\n" + "1" * 300 + "\n"), 400),
        lambda: FN(plot("H 1\na\nS\n" + " " * 11 + "é\n"), 12),
        lambda: FN(plot("H 1\na\nS\n            \n"), 12),
        lambda: FN(plot("H 1\na\nS\n 1.0 2.0\n"), 8),
        lambda: FN(good, Index(15)),
    ]
    # A read that the system fails: Linux fails reading /proc/self/mem at 0; Windows has no such file.
    if not WINDOWS:
        calls.append(lambda: FN("/proc/self/mem", 12))
    patterns = table_templates()
    matched = set()
    for call in calls:
        message = message_of(call)
        hits = [t for t, p in patterns.items() if p.fullmatch(message)]
        assert hits, f"not in docs/lumdex.md: {message!r}"
        matched.update(hits)
    # The count failure writes a line to standard output first; a full standard output fails that.
    bad_count = plot("H x\n")
    script = (
        "import lumdex, os\n{setup}try: lumdex.native_read_zandro(" + repr(bad_count) + ", 12)\n"
        "except BaseException as e: os.write(2, ('@' + str(e)).encode())"
    )
    outputs = [(os.devnull, "", "The first line")]
    if WINDOWS:
        # Windows has no device that is always full: a pipe without its reader fails the line.
        outputs.append(
            (os.devnull, "r, w = os.pipe(); os.close(r); os.dup2(w, 1)\n", "failed printing")
        )
    else:
        outputs.append(("/dev/full", "", "failed printing"))
    for stdout_path, setup, expect in outputs:
        with open(stdout_path, "wb") as stdout:
            result = subprocess.run(
                [sys.executable, "-c", script.format(setup=setup)],
                stdout=stdout,
                stderr=subprocess.PIPE,
                text=True,
                check=True,
            )
        message = result.stderr.rsplit("@", 1)[1]
        hits = [t for t, p in patterns.items() if p.fullmatch(message)]
        assert message.startswith(expect) and hits, message
        matched.update(hits)
    # Needs 178956972 parameter lines; its text is fixed by the core's own tests.
    unmatched = set(patterns) - matched - {"capacity overflow"}
    if WINDOWS:
        unmatched.discard(
            'Failed to read line!: Os { code: {errno}, kind: {kind}, message: "{system text}" }'
        )
    assert not unmatched, f"docs/lumdex.md lists messages that no case produced: {unmatched}"


# The pattern's peaks() mapped by multiprocessing.Pool, as the page says it may be.
IN_MULTIPROCESSING_POOL = """
import glob, multiprocessing
from pool_pattern import peaks

if __name__ == "__main__":
    with multiprocessing.Pool(2) as pool:
        for path, peak, problem in pool.imap(peaks, sorted(glob.glob("runs/*.plt")), chunksize=2):
            print(path, problem or peak)
"""


@pytest.mark.integration
@pytest.mark.skipif(
    WINDOWS, reason="the pools are handed several tasks at once, which Wine's pipes stall"
)
@pytest.mark.parametrize("script", ["pool_pattern.py", "in_multiprocessing_pool.py", "on_dask.py"])
def test_pool_pattern_survives_damaged_files(tmp_path, script):
    if script == "on_dask.py":
        pytest.importorskip(
            "distributed",
            reason="dask[distributed] is not installed (it has no wheel for some interpreters)",
        )
    (tmp_path / "pool_pattern.py").write_text(block_after("pool"), encoding="utf-8")
    (tmp_path / "in_multiprocessing_pool.py").write_text(IN_MULTIPROCESSING_POOL, encoding="utf-8")
    (tmp_path / "on_dask.py").write_text(block_after("dask"), encoding="utf-8")
    runs = tmp_path / "runs"
    runs.mkdir()
    good = (
        "H 3\nA\nB\nC\nS\n         0.5        -2.0         1e3\nS\n         1.0        -1.5"
        "        -1e3\n"
    )
    for k in range(10):
        (runs / f"good{k}.plt").write_text(good, encoding="utf-8")
    (runs / "bad_field.plt").write_text(good.replace("-1.5", "-1,5"), encoding="utf-8")
    (runs / "empty.plt").write_text("", encoding="utf-8")
    # A timeout, not a hung suite, where a worker would be lost.
    done = subprocess.run(
        [sys.executable, script],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=120,
        stdin=subprocess.DEVNULL,
    )
    assert done.returncode == 0, done.stderr
    expected = [
        f"runs/{name} {text}"
        for name, text in [
            ("bad_field.plt", "Could not parse line: ParseFloatError { kind: Invalid }"),
            ("empty.plt", "Failed ot read line!"),
            *[(f"good{k}.plt", "[-1.5, 1000.0]") for k in range(10)],
        ]
    ]
    assert done.stdout.splitlines() == expected
    assert done.stderr.count("panicked at") == 2


def system_codes() -> dict[str, str]:
    """Cause -> the code this platform's column of the system-code table gives."""
    table = DOC.split("<!-- system codes -->\n", 1)[1].split("\n\n", 1)[0]
    header, _, *rows = [
        [c.strip() for c in line.strip("|").split(" | ")] for line in table.splitlines()
    ]
    column = header.index("Windows" if WINDOWS else "Linux")
    return {row[0]: row[column].strip("`") for row in rows}


OS_CODE = re.compile(r"code: \d+, kind: \w+")


def count_line_to_closed_pipe(tmp_path) -> str:
    """The failure of the count line written to a pipe whose reader is gone."""
    path = tmp_path / "count.plt"
    path.write_text("H x\n", encoding="utf-8")
    script = (
        "import lumdex, os\nr, w = os.pipe(); os.close(r); os.dup2(w, 1)\n"
        f"try: lumdex.native_read_zandro({str(path)!r}, 12)\n"
        "except BaseException as e: os.write(2, ('@' + str(e)).encode())"
    )
    done = subprocess.run(
        [sys.executable, "-c", script], stderr=subprocess.PIPE, text=True, check=True
    )
    message = done.stderr.rsplit("@", 1)[1]
    assert message.startswith("failed printing to stdout: "), message
    return re.search(r"\(os error \d+\)$", message).group(0)


CAUSES = {
    "a missing file": lambda tmp: OS_CODE.search(message_of(lambda: FN(str(tmp / "no.plt"), 12))),
    "a missing folder in the path": lambda tmp: OS_CODE.search(
        message_of(lambda: FN(str(tmp / "no" / "f.plt"), 12))
    ),
    "a folder given as the file": lambda tmp: OS_CODE.search(message_of(lambda: FN(str(tmp), 12))),
    "standard output a pipe whose reader is gone, for the count line": count_line_to_closed_pipe,
}


def test_system_code_table_is_this_platforms(tmp_path):
    table = system_codes()
    assert list(table) == list(CAUSES)
    seen = {}
    for cause, make in CAUSES.items():
        found = make(tmp_path)
        seen[cause] = found if isinstance(found, str) else found.group(0)
    # On a mismatch the message shows the column as this platform gives it.
    assert seen == table
