"""The README is short, starts with its two commands, and tells the truth: its examples run as
shown, its table of release files is the one release.sh checks, its links lead somewhere."""

from __future__ import annotations

import doctest
import importlib.metadata
import re
import subprocess
import sys
from pathlib import Path

import lumdex_arrays
import pytest
import release_table
from plot_files import plot_text

ROOT = Path(__file__).resolve().parents[2]
README = (ROOT / "README.md").read_text(encoding="utf-8")


def block_after(marker: str) -> str:
    match = re.search(
        re.escape(f"<!-- worked example: {marker} -->") + r"\n```\w+\n(.*?)```", README, re.DOTALL
    )
    assert match, marker
    return match.group(1)


def section(title: str) -> str:
    return README.split(f"\n## {title}\n", 1)[1].split("\n## ", 1)[0]


def test_readme_is_short_and_starts_with_its_two_commands():
    assert len(README.encode("utf-8")) <= 12 * 1024
    head = README.split("```sh\n", 1)[1].split("```", 1)[0]
    assert [line.split("#")[0].strip() for line in head.splitlines()] == [
        "bash tools/demo.sh",
        "bash tools/test.sh",
    ]


@pytest.mark.smoke
def test_quickstart_runs_as_shown():
    test = doctest.DocTestParser().get_doctest(
        block_after("quickstart"), {}, "README", "README.md", 0
    )
    runner = doctest.DocTestRunner(optionflags=doctest.REPORT_NDIFF)
    runner.run(test)
    assert runner.summarize(verbose=False) == (0, len(test.examples))


def test_release_table_is_made_from_the_release_list():
    assert release_table.readme_part(README) == release_table.table()
    # The list names this version's files, and the wheels the interpreters a build takes.
    version = importlib.metadata.version("lumdex")
    files = release_table.release_files()
    assert f"lumdex-{version}.tar.gz" in files
    assert all(name.startswith(f"lumdex-{version}") for name in files)


@pytest.mark.parametrize("page", ["README.md", "docs/lumdex.md"])
def test_links_lead_to_files(page):
    path = ROOT / page
    targets = re.findall(r"\]\(([^)#]+)(?:#[^)]*)?\)", path.read_text(encoding="utf-8"))
    assert targets
    missing = [t for t in targets if not (path.parent / t).is_file()]
    assert not missing
    # Links within the page lead to one of its headings, by the slug the renderer gives it.
    text = path.read_text(encoding="utf-8")
    slugs = {
        re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")
        for heading in re.findall(r"^#+ (.+)$", text, re.MULTILINE)
    }
    assert set(re.findall(r"\]\(#([^)]+)\)", text)) <= slugs


@pytest.mark.integration
def test_many_files_example_reads_a_folder(tmp_path):
    runs = tmp_path / "runs"
    runs.mkdir()
    names = ["    1  TIME  S", "    2  PRESSURE  PA"]
    for k in range(3):
        text = plot_text([[f"{t}", f"{k}.{t}E+05"] for t in range(k + 2)], 12, names=names)
        (runs / f"run{k}.plt").write_text(text, encoding="utf-8")
    (runs / "run1.plt").write_text(
        (runs / "run1.plt").read_text(encoding="utf-8").replace("1.1E+05", "1,1E+05"),
        encoding="utf-8",
    )
    (runs / "notes.txt").write_text("not a plot file", encoding="utf-8")
    try:
        lumdex_arrays.read_many(str(runs))
    except TypeError as error:
        pytest.skip(f"read_many takes no folder in this build: {error}")
    except lumdex_arrays.PlotFileError:
        pass
    (tmp_path / "many.py").write_text(block_after("many"), encoding="utf-8")
    done = subprocess.run(
        [sys.executable, "many.py"], cwd=tmp_path, capture_output=True, text=True, timeout=60
    )
    assert done.returncode == 0, done.stderr
    expected = []
    for k in range(3):
        path = str(Path("runs") / f"run{k}.plt")
        try:
            plot = lumdex_arrays.read(runs / f"run{k}.plt")
        except lumdex_arrays.PlotFileError as error:
            expected.append(f"damaged: {str(error).replace(str(runs / f'run{k}.plt'), path)}")
        else:
            expected.append(f"{path} {plot.n_timesteps} {plot.column(1).max()}")
    # The folder's files as the expansion names them, with either separator on Windows.
    assert done.stdout.replace("\\", "/").splitlines() == [e.replace("\\", "/") for e in expected]


@pytest.mark.integration
def test_command_line_commands_are_the_programs():
    try:
        importlib.metadata.entry_points(group="console_scripts")["lumdex"]
    except KeyError:
        pytest.skip("no console script lumdex in this build")
    commands = re.findall(r"^lumdex (\w+)", section("Command line"), re.MULTILINE)
    assert commands
    for command in commands:
        done = subprocess.run(
            [sys.executable, "-m", "lumdex_arrays", command, "--help"],
            capture_output=True,
            text=True,
            timeout=60,
        )
        assert done.returncode == 0 and "usage:" in done.stdout, (command, done.stderr)
