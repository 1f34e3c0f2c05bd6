"""The `lumdex` command's info and check, its paths, statuses and Ctrl-C, run as the installed
console script."""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

import lumdex_arrays
import pytest
from lumdex_command import LUMDEX, SAMPLES, blocking, interrupted, lumdex, reading
from plot_files import plot_text

pytestmark = pytest.mark.integration

WINDOWS = sys.platform == "win32"

GOOD = plot_text([["1.0", "2.0"], ["3.0", "4.0"]], 12, names=["    1  TIME  S", "    2  P  PA"])
# Each damaged in its own way, and one that does not exist.
DAMAGED = {
    "bad_number.plt": plot_text([["1.0", "2.0"], ["3.0", "x"]], 12),
    "short_file.plt": plot_text([["1.0", "2.0"]], 12) + " STEP 1\n",
    "bad_count.plt": "  ZANDRO PLOT FILE\n",
    "not_utf8.plt": b"  ZANDRO PLOT FILE 1\n    1  T\xff\n",
}


def write(folder: Path, name: str, content: str | bytes) -> str:
    path = folder / name
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(content.encode() if isinstance(content, str) else content)
    return str(path)


def failure_of(path: str) -> lumdex_arrays.PlotFileError:
    with pytest.raises(lumdex_arrays.PlotFileError) as caught:
        lumdex_arrays.read(path)
    return caught.value


def json_lines(text: str) -> list[dict]:
    return [json.loads(line) for line in text.splitlines()]


# ---------------------------------------------------------------------- info


def test_info_shows_what_info_tells_of_each_file():
    done = lumdex("info", *SAMPLES)
    assert done.returncode == 0 and done.stderr == ""
    blocks = done.stdout.split("\n\n")
    assert len(blocks) == len(SAMPLES)
    for path, block in zip(SAMPLES, blocks):
        got = lumdex_arrays.info(path)
        lines = block.splitlines()
        assert lines[:5] == [
            path,
            f"  header      {got.header}",
            f"  width       {got.width}",
            f"  parameters  {got.n_parameters}",
            f"  timesteps   {got.n_timesteps}",
        ]
        table = [line.split() for line in lines[6:]]
        assert table == [
            [str(i), name, *([unit] if unit else [])]
            for i, (name, unit) in enumerate(zip(got.names, got.units))
        ]


def test_info_json_and_a_file_that_fails(tmp_path):
    bad = write(tmp_path, "bad_count.plt", DAMAGED["bad_count.plt"])
    done = lumdex("info", "--json", SAMPLES[0], bad)
    assert done.returncode == 1
    first, second = json_lines(done.stdout)
    got = lumdex_arrays.info(SAMPLES[0])
    assert first == {
        "path": SAMPLES[0],
        "ok": True,
        "header": got.header,
        "width": got.width,
        "n_parameters": got.n_parameters,
        "n_timesteps": got.n_timesteps,
        "names": list(got.names),
        "units": list(got.units),
        "labels": list(got.labels),
    }
    error = failure_of(bad)
    assert second == {
        "path": bad,
        "ok": False,
        "message": error.message,
        "line": error.line,
        "timestep": None,
        "parameter": None,
        "kind": "BAD_COUNT",
    }
    # Without --json the failure goes to standard error, the good file still shown.
    done = lumdex("info", bad, SAMPLES[0])
    assert done.returncode == 1
    assert done.stderr == f"lumdex info: {error}\n"
    assert done.stdout.startswith(SAMPLES[0] + "\n")


# ---------------------------------------------------------------------- check


def test_check_of_sound_files_prints_only_the_summary():
    done = lumdex("check", *SAMPLES)
    assert (done.returncode, done.stdout) == (0, "")
    assert done.stderr == f"{len(SAMPLES)} files checked: {len(SAMPLES)} read\n"


@pytest.mark.parametrize("workers", [None, 1, 3])
def test_check_lists_each_failure_in_the_order_of_the_paths(tmp_path, workers):
    good = write(tmp_path, "good.plt", GOOD)
    damaged = [write(tmp_path, name, text) for name, text in DAMAGED.items()]
    missing = str(tmp_path / "missing.plt")
    paths = [damaged[0], good, *damaged[1:], missing, good]
    extra = [] if workers is None else ["--workers", workers]
    done = lumdex("check", *extra, *paths)
    assert done.returncode == 1
    errors = [failure_of(p) for p in [*damaged, missing]]
    assert done.stdout.split("\n")[:-1] == [
        line for error in errors for line in str(error).split("\n")
    ]
    assert done.stderr == "7 files checked: 2 read, 4 damaged, 1 could not be opened\n"

    records = json_lines(lumdex("check", "--json", *extra, *paths).stdout)
    assert [r["path"] for r in records] == paths
    assert [r["ok"] for r in records] == [False, True, False, False, False, False, True]
    assert [r for r in records if not r["ok"]] == [
        {
            "path": error.path,
            "ok": False,
            "message": error.message,
            "line": error.line,
            "timestep": error.timestep,
            "parameter": error.parameter,
            "kind": str(error.kind),
        }
        for error in errors
    ]
    assert records[0]["kind"] == "BAD_NUMBER" and records[0]["timestep"] == 1
    assert records[0]["parameter"] == 1 and records[-2]["kind"] == "OPEN"


def test_check_takes_folders_and_globs(tmp_path):
    for name in ["b.plt", "a.plt", "notes.txt", "sub/c.plt", "sub/deeper/d.plt"]:
        write(tmp_path, name, GOOD if name.endswith(".plt") else "not a plot\n")
    done = lumdex("check", "--json", tmp_path, tmp_path / "sub" / "**" / "*.plt")
    assert done.returncode == 0, done.stderr
    assert [r["path"] for r in json_lines(done.stdout)] == [
        str(tmp_path / "a.plt"),
        str(tmp_path / "b.plt"),
        str(tmp_path / "sub" / "c.plt"),
        str(tmp_path / "sub" / "deeper" / "d.plt"),
    ]


@pytest.mark.parametrize(
    "args, message",
    [
        (["{empty}"], "no *.plt file in the folder"),
        (["{good}", "{empty}/*.plt"], "no file matches"),
        (["--workers", "0", "{good}"], "not a count of at least 1"),
        (["--width", "4294967296", "{good}"], "not a field width"),
        ([], "the following arguments are required: PATH"),
    ],
)
def test_check_usage_errors_read_nothing(tmp_path, args, message):
    empty = tmp_path / "empty"
    empty.mkdir()
    good = write(tmp_path, "good.plt", GOOD)
    done = lumdex("check", *[a.format(empty=empty, good=good) for a in args])
    assert done.returncode == 2 and done.stdout == ""
    assert message in done.stderr and "checked" not in done.stderr


@pytest.mark.skipif(WINDOWS, reason="a pseudo-terminal for standard error")
@pytest.mark.parametrize("bar", ["plain", "tqdm"])
def test_check_shows_progress_only_on_a_terminal(tmp_path, bar):
    import fcntl
    import pty
    import struct
    import termios

    paths = [write(tmp_path, f"r{k}.plt", GOOD) for k in range(40)]
    paths.insert(20, write(tmp_path, "bad.plt", DAMAGED["bad_number.plt"]))
    if bar == "tqdm":
        pytest.importorskip("tqdm", reason="tqdm is not installed for this interpreter")
        env = {}
    else:
        env = blocking(tmp_path / "blocked", "tqdm")
    main, terminal = pty.openpty()
    # A terminal of 80 columns: tqdm sizes its bar by it, and draws nothing in none.
    fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
    proc = subprocess.Popen(
        [str(LUMDEX), "check", *paths],
        stdout=subprocess.PIPE,
        stderr=terminal,
        stdin=subprocess.DEVNULL,
        env={**os.environ, **env},
    )
    os.close(terminal)
    shown = b""
    while True:
        try:
            chunk = os.read(main, 65536)
        except OSError:  # the terminal's last writer has gone
            break
        if not chunk:
            break
        shown += chunk
    os.close(main)
    out, _ = proc.communicate(timeout=60)
    assert proc.returncode == 1
    # Standard output has the failure alone; the terminal the bar and, last, the summary.
    assert out.decode() == str(failure_of(paths[20])) + "\n", shown
    assert shown.endswith(b"41 files checked: 40 read, 1 damaged\r\n")
    assert (b"checked 41/41 files" if bar == "plain" else b"/41 [") in shown
    # A pipe gets the summary alone.
    assert lumdex("check", *paths).stderr == "41 files checked: 40 read, 1 damaged\n"


def test_python_m_runs_the_same_command():
    done = subprocess.run(
        [sys.executable, "-m", "lumdex_arrays", "check", "--json", SAMPLES[0]],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode == 0
    assert json_lines(done.stdout) == [{"path": SAMPLES[0], "ok": True}]
    assert lumdex("--help").stdout.startswith("usage: lumdex ")


# ---------------------------------------------------------------------- Ctrl-C


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="watches the child in /proc")
def test_ctrl_c_ends_check_with_status_130(large_file, tmp_path):
    status, err = interrupted(["check", large_file, large_file], reading(large_file), tmp_path)
    assert status == 130, err
    assert b"Traceback" not in err


@pytest.mark.skipif(WINDOWS, reason="names are UTF-16 there")
def test_a_name_that_is_not_utf8_is_printed_as_it_is(tmp_path):
    name = os.fsencode(tmp_path) + b"/bad\xff.plt"
    with open(name, "wb") as f:
        f.write(DAMAGED["bad_number.plt"].encode())
    # Standard output as a UTF-8 locale of its own has it: strict, unless told otherwise.
    env = {**os.environ, "PYTHONIOENCODING": "utf-8:strict"}
    done = subprocess.run([str(LUMDEX), "check", name], capture_output=True, env=env, timeout=60)
    assert done.returncode == 1, done.stderr
    assert done.stdout.startswith(name + b":7: Could not parse line")
    done = subprocess.run([str(LUMDEX), "check", "--json", name], capture_output=True, timeout=60)
    (record,) = json_lines(done.stdout.decode("utf-8"))
    assert os.fsencode(record["path"]) == name and record["kind"] == "BAD_NUMBER"
