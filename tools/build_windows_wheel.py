#!/usr/bin/env python3.13
"""Cross-builds the extension modules for Windows with mingw-w64 and packs the amd64 wheel.

Usage: python3.13 tools/build_windows_wheel.py --python-def FILE [--arch x86_64|i686]
                                              [--dist DIR] [--no-wheel] [--native-checks]

Configures build/windows-python-ARCH with cmake/mingw-ARCH.cmake (warnings as errors), builds
lumdex and lumdex_arrays._native (and with --native-checks the checks of tests/native), and
checks each module: it must export its init function and nothing else and load no DLL of the
toolchain. For x86_64 it then writes DIST/lumdex-VERSION-cp313-cp313-win_amd64.whl (DIST
defaults to dist/), with the packages of [tool.scikit-build] wheel.packages and the metadata of
pyproject.toml, as the Linux wheel has them. FILE is python313.dll's export list (tools/windows/cpython.py writes it); the headers are
those of the CPython 3.13 running this script.
"""

from __future__ import annotations

import argparse
import base64
import csv
import hashlib
import io
import re
import shutil
import subprocess
import sys
import sysconfig
import tomllib
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
ARCHES = {"x86_64": "win_amd64", "i686": "win32"}
# 1980-01-01, the earliest a zip entry can say: the wheel's bytes depend on its contents only.
ZIP_TIME = (1980, 1, 1, 0, 0, 0)
# The wheel entry of each extension module ({file}: its file name) -> its CMake target and name.
MODULES = {
    "{file}": ("lumdex", "lumdex"),
    "lumdex_arrays/{file}": ("lumdex_arrays_native", "_native"),
}
# Files the package ships besides its code (the install(FILES) of CMakeLists.txt): the wheel
# folder -> the source files.
PACKAGE_DATA = {
    "lumdex_arrays/samples": sorted((ROOT / "examples" / "data").glob("*.plt")),
    "lumdex_arrays/docs": [
        ROOT / "docs" / name for name in ("lumdex.md", "arrays.md", "recipes.md")
    ],
}


def tool(name: str) -> str:
    """A build tool of this interpreter's environment first (.venv has cmake and ninja)."""
    found = shutil.which(name, path=str(Path(sys.executable).parent)) or shutil.which(name)
    if found is None:
        raise SystemExit(f"error: {name} not found")
    return found


def python_headers() -> Path:
    if sys.version_info[:2] != (3, 13):
        raise SystemExit("error: run this with CPython 3.13: its headers are the module's")
    include = Path(sysconfig.get_path("include"))
    if not (include / "Python.h").is_file():
        raise SystemExit(f"error: no Python.h in {include}")
    return include


def build(arch: str, python_def: Path, native_checks: bool) -> Path:
    build_dir = ROOT / "build" / f"windows-python-{arch}"
    configure = [
        tool("cmake"),
        "-S",
        str(ROOT),
        "-B",
        str(build_dir),
        "-G",
        "Ninja",
        f"-DCMAKE_MAKE_PROGRAM={tool('ninja')}",
        f"-DCMAKE_TOOLCHAIN_FILE={ROOT / 'cmake' / f'mingw-{arch}.cmake'}",
        "-DCMAKE_BUILD_TYPE=Release",
        "-DLUMDEX_WERROR=ON",
        f"-DLUMDEX_NATIVE_CHECKS={'ON' if native_checks else 'OFF'}",
        f"-DLUMDEX_PYTHON_INCLUDE_DIR={python_headers()}",
        f"-DLUMDEX_PYTHON_DEF={python_def.resolve()}",
    ]
    subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
    targets = ["all"] if native_checks else [target for target, _ in MODULES.values()]
    subprocess.run([tool("cmake"), "--build", str(build_dir), "--target", *targets], check=True)
    modules = {}
    for entry, (_, name) in MODULES.items():
        module = build_dir / f"{name}.cp313-{ARCHES[arch]}.pyd"
        check_module(module, arch, name)
        modules[entry.format(file=module.name)] = module
    return modules


def check_module(module: Path, arch: str, name: str) -> None:
    listing = subprocess.run(
        [tool(f"{arch}-w64-mingw32-objdump"), "-p", str(module)],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    names = listing.split("[Ordinal/Name Pointer] Table", 1)
    exports = (
        re.findall(r"^\s+\[\s*\d+\] (\S+)$", names[1].split("\n\n", 1)[0], re.MULTILINE)
        if len(names) == 2
        else []
    )
    if exports != [f"PyInit_{name}"]:
        raise SystemExit(f"error: {module.name} exports {exports}, not PyInit_{name} alone")
    dlls = re.findall(r"DLL Name: (\S+)", listing)
    # The toolchain's runtimes (libstdc++-6, libgcc_s_*, libwinpthread-1, ...) are all lib*.
    if "python313.dll" not in dlls or any(d.lower().startswith("lib") for d in dlls):
        raise SystemExit(f"error: {module.name} loads {dlls}: the runtimes must be linked in")
    print(f"{module.relative_to(ROOT)}: exports {exports}, loads {', '.join(dlls)}")


# --------------------------------------------------------------------------
# The wheel


def for_extra(requirement: str, extra: str) -> str:
    """A requirement of an extra as wheel metadata writes it: its own marker, if any, joined
    to the extra's (a second "; " would make the line invalid)."""
    from packaging.markers import Marker
    from packaging.requirements import Requirement

    parsed = Requirement(requirement)
    own = f"({parsed.marker}) and " if parsed.marker is not None else ""
    parsed.marker = Marker(f'{own}extra == "{extra}"')
    return str(parsed)


def metadata(project: dict) -> str:
    """METADATA for the [project] table, in the fields the Linux wheel's backend writes."""
    known = {
        "name",
        "version",
        "description",
        "readme",
        "requires-python",
        "license",
        "dependencies",
        "optional-dependencies",
        "scripts",
        "urls",
        "entry-points",
    }
    unknown = set(project) - known
    if unknown:
        raise SystemExit(f"error: [project] keys this script cannot render yet: {sorted(unknown)}")
    lines = ["Metadata-Version: 2.1", f"Name: {project['name']}", f"Version: {project['version']}"]
    if "description" in project:
        lines.append(f"Summary: {project['description']}")
    if "license" in project:
        lines.append(f"License: {project['license']['text']}")
    if "requires-python" in project:
        lines.append(f"Requires-Python: {project['requires-python']}")
    lines += [f"Project-URL: {label}, {url}" for label, url in project.get("urls", {}).items()]
    lines += [f"Requires-Dist: {r}" for r in project.get("dependencies", [])]
    for extra, requirements in project.get("optional-dependencies", {}).items():
        lines.append(f"Provides-Extra: {extra}")
        lines += [f"Requires-Dist: {for_extra(r, extra)}" for r in requirements]
    body = ""
    if "readme" in project:
        readme = project["readme"]
        if not isinstance(readme, str) or not readme.endswith(".md"):
            raise SystemExit("error: only a Markdown readme file is supported")
        lines.append("Description-Content-Type: text/markdown")
        body = "\n" + (ROOT / readme).read_text(encoding="utf-8")
    return "\n".join(lines) + "\n" + body


def entry_points(project: dict) -> str | None:
    """entry_points.txt for [project.scripts] (the group console_scripts, from which pip makes
    each command) and the [project.entry-points] tables (a plugin's registration)."""
    groups = dict(project.get("entry-points", {}))
    if "console_scripts" in groups:
        raise SystemExit("error: console scripts go in [project.scripts], not entry-points")
    if project.get("scripts"):
        groups = {"console_scripts": project["scripts"], **groups}
    if not groups:
        return None
    lines = []
    for group, points in groups.items():
        lines.append(f"[{group}]")
        lines += [f"{name} = {target}" for name, target in points.items()]
        lines.append("")
    return "\n".join(lines)


def record_line(name: str, data: bytes) -> list[str]:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return [name, f"sha256={digest}", str(len(data))]


def write_wheel(modules: dict[str, Path], dist: Path) -> Path:
    pyproject = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))
    project = pyproject["project"]
    name, version = project["name"], project["version"]
    tag = "cp313-cp313-win_amd64"
    info = f"{name}-{version}.dist-info"
    files: dict[str, bytes] = {entry: module.read_bytes() for entry, module in modules.items()}
    for package in pyproject["tool"]["scikit-build"]["wheel"]["packages"]:
        folder = ROOT / package
        for path in sorted(
            p for p in folder.rglob("*") if p.is_file() and "__pycache__" not in p.parts
        ):
            files[f"{folder.name}/{path.relative_to(folder).as_posix()}"] = path.read_bytes()
    for folder, sources in PACKAGE_DATA.items():
        files.update({f"{folder}/{path.name}": path.read_bytes() for path in sources})
    files[f"{info}/METADATA"] = metadata(project).encode()
    if (points := entry_points(project)) is not None:
        files[f"{info}/entry_points.txt"] = points.encode()
    files[f"{info}/WHEEL"] = (
        f"Wheel-Version: 1.0\nGenerator: lumdex build_windows_wheel.py\n"
        f"Root-Is-Purelib: false\nTag: {tag}\n"
    ).encode()
    files[f"{info}/licenses/LICENSE"] = (ROOT / "LICENSE").read_bytes()
    record = io.StringIO()
    writer = csv.writer(record, lineterminator="\n")
    for entry, data in files.items():
        writer.writerow(record_line(entry, data))
    writer.writerow([f"{info}/RECORD", "", ""])
    files[f"{info}/RECORD"] = record.getvalue().encode()

    dist.mkdir(parents=True, exist_ok=True)
    wheel = dist / f"{name}-{version}-{tag}.whl"
    with zipfile.ZipFile(wheel, "w", zipfile.ZIP_DEFLATED) as archive:
        for entry, data in files.items():
            item = zipfile.ZipInfo(entry, ZIP_TIME)
            item.external_attr = (0o755 if entry.endswith(".pyd") else 0o644) << 16
            item.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(item, data)
    check_wheel(wheel, info)
    print(f"{wheel.relative_to(ROOT) if wheel.is_relative_to(ROOT) else wheel}: {', '.join(files)}")
    return wheel


def check_wheel(wheel: Path, info: str) -> None:
    """Every entry is in RECORD with its hash and size, and RECORD lists nothing else."""
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        rows = list(csv.reader(io.StringIO(archive.read(f"{info}/RECORD").decode())))
        listed = {row[0]: row for row in rows}
        if sorted(listed) != sorted(names) or len(rows) != len(names):
            raise SystemExit(
                f"error: RECORD lists {sorted(listed)}, the wheel holds {sorted(names)}"
            )
        for entry in names:
            expected = (
                [entry, "", ""]
                if entry == f"{info}/RECORD"
                else record_line(entry, archive.read(entry))
            )
            if listed[entry] != expected:
                raise SystemExit(f"error: RECORD says {listed[entry]}, the entry is {expected}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--python-def", type=Path, required=True)
    parser.add_argument("--arch", choices=sorted(ARCHES), default="x86_64")
    parser.add_argument("--dist", type=Path, default=ROOT / "dist")
    parser.add_argument("--no-wheel", action="store_true")
    parser.add_argument("--native-checks", action="store_true")
    options = parser.parse_args()
    modules = build(options.arch, options.python_def, options.native_checks)
    if options.arch == "x86_64" and not options.no_wheel:
        write_wheel(modules, options.dist.resolve())
    return 0


if __name__ == "__main__":
    sys.exit(main())
