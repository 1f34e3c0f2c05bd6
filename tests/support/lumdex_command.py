"""The installed `lumdex` console script, run as a user runs it."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import sysconfig
import time
from collections.abc import Callable
from pathlib import Path

LUMDEX = Path(sysconfig.get_path("scripts")) / (
    "lumdex.exe" if sys.platform == "win32" else "lumdex"
)
SAMPLES = sorted(
    str(p) for p in (Path(__file__).resolve().parents[2] / "examples" / "data").glob("*.plt")
)


def lumdex(
    *args: object, extra_env: dict[str, str] | None = None, cwd: object = None
) -> subprocess.CompletedProcess[str]:
    """Runs `lumdex ARGS...` to its end; standard output and error as text."""
    env = {**os.environ, **(extra_env or {})}
    return subprocess.run(
        [str(LUMDEX), *(str(a) for a in args)],
        capture_output=True,
        text=True,
        encoding="utf-8",
        env=env,
        cwd=None if cwd is None else str(cwd),
        stdin=subprocess.DEVNULL,
        timeout=300,
    )


def blocking(folder: Path, *modules: str) -> dict[str, str]:
    """An environment in which each of `modules` fails to import, as if it were not installed:
    packages of those names first on the path, each raising ImportError."""
    for name in modules:
        package = folder / name
        package.mkdir(parents=True, exist_ok=True)
        (package / "__init__.py").write_text(
            f"raise ImportError({f'No module named {name!r}'!r}, name={name!r})\n"
        )
    return {"PYTHONPATH": os.pathsep.join([str(folder), os.environ.get("PYTHONPATH", "")])}


def interrupted(args: list[object], ready: Callable[[int], bool], cwd: Path) -> tuple[int, bytes]:
    """Runs `lumdex ARGS...` and sends it SIGINT once `ready(pid)`; its status and standard
    error."""
    proc = subprocess.Popen(
        [str(LUMDEX), *(str(a) for a in args)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        stdin=subprocess.DEVNULL,
        cwd=cwd,
    )
    deadline = time.monotonic() + 60
    while not ready(proc.pid):
        assert proc.poll() is None, proc.communicate()
        assert time.monotonic() < deadline, "the moment to interrupt never came"
        time.sleep(0.002)
    proc.send_signal(signal.SIGINT)
    _, err = proc.communicate(timeout=30)
    return proc.returncode, err


def reading(path: str) -> Callable[[int], bool]:
    """Whether a process holds `path` open (Linux: its /proc entry)."""

    def ready(pid: int) -> bool:
        try:
            fds = os.listdir(f"/proc/{pid}/fd")
        except OSError:
            return False
        for fd in fds:
            try:
                if os.readlink(f"/proc/{pid}/fd/{fd}") == path:
                    return True
            except OSError:
                pass
        return False

    return ready


def appeared(folder: Path, prefix: str) -> Callable[[int], bool]:
    """Whether a name beginning with `prefix` is in `folder`."""

    def ready(pid: int) -> bool:
        try:
            return any(name.startswith(prefix) for name in os.listdir(folder))
        except FileNotFoundError:
            return False

    return ready
