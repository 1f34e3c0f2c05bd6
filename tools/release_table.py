#!/usr/bin/env python3
"""The README's table of release files, made from tools/release_files.txt.

Usage: python3 tools/release_table.py [--write]
Prints the table; --write puts it into README.md between its markers."""

from __future__ import annotations

import re
import sys
import tomllib
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BEGIN = "<!-- release files: made by tools/release_table.py from tools/release_files.txt -->"
END = "<!-- end of release files -->"
INTERPRETERS = {"cp": "CPython"}
SYSTEMS = {
    "win_amd64": "Windows, amd64",
    "win32": "Windows, 32-bit x86",
}
ARCHES = {"x86_64": "x86-64", "aarch64": "ARM64", "i686": "32-bit x86"}


def release_files() -> list[str]:
    version = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))["project"][
        "version"
    ]
    lines = (ROOT / "tools" / "release_files.txt").read_text(encoding="utf-8").splitlines()
    return [
        line.strip().replace("{version}", version)
        for line in lines
        if line.strip() and not line.startswith("#")
    ]


def interpreter(python: str, abi: str) -> str:
    match = re.fullmatch(r"([a-z]+)(\d)(\d+)", python)
    if not match:
        raise ValueError(f"an interpreter tag this table cannot name: {python}")
    kind, major, minor = match.groups()
    free = " free-threaded" if abi.endswith("t") else ""
    return f"{INTERPRETERS[kind]} {major}.{minor}{free}"


def system(platform: str) -> str:
    if platform in SYSTEMS:
        return SYSTEMS[platform]
    # A wheel may carry several tags for one system ("manylinux2014_x86_64.manylinux_2_17_x86_64"):
    # the one that names the glibc says it.
    for tag in platform.split("."):
        match = re.fullmatch(r"manylinux_(\d+)_(\d+)_(\w+)", tag)
        if match:
            major, minor, arch = match.groups()
            return f"Linux, {ARCHES.get(arch, arch)}, glibc {major}.{minor} or newer"
    raise ValueError(f"a platform tag this table cannot name: {platform}")


def table() -> str:
    rows = ["| File | Interpreter | System |", "|---|---|---|"]
    for name in release_files():
        if name.endswith(".tar.gz"):
            rows.append(f"| `{name}` | any CPython 3.13 to 3.15 | builds from source |")
            continue
        python, abi, platform = name.removesuffix(".whl").split("-")[-3:]
        rows.append(
            f"| `{name}` | {interpreter(python, abi)} | {system(platform)} (`{platform}`) |"
        )
    return "\n".join(rows)


def readme_part(readme: str) -> str:
    """What README.md holds between the markers."""
    return readme.split(BEGIN + "\n", 1)[1].split("\n" + END, 1)[0]


def main() -> int:
    text = table()
    if "--write" in sys.argv[1:]:
        path = ROOT / "README.md"
        readme = path.read_text(encoding="utf-8")
        old = readme_part(readme)
        path.write_text(readme.replace(BEGIN + "\n" + old, BEGIN + "\n" + text), encoding="utf-8")
    else:
        print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
