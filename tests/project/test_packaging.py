"""What the installed distribution carries besides the module: its version and its type stubs."""

from __future__ import annotations

import ast
import email.parser
import importlib.metadata
import inspect
import re
import tomllib
from pathlib import Path

import lumdex
import lumdex_arrays
import pytest

ROOT = Path(__file__).resolve().parents[2]
# What a user gets from a wheel: every release checks it against each one installed.
pytestmark = pytest.mark.smoke


def test_version_comes_from_pyproject_and_leads_the_changelog():
    version = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))["project"][
        "version"
    ]
    assert importlib.metadata.version("lumdex") == version
    releases = re.findall(
        r"^## \[?(\d+\.\d+\.\d+)\]?",
        (ROOT / "CHANGELOG.md").read_text(encoding="utf-8"),
        re.MULTILINE,
    )
    assert releases and releases[0] == version
    # One version: lumdex_arrays tells the distribution's, and lumdex gets no attribute for it.
    assert lumdex_arrays.__version__ == version
    assert not hasattr(lumdex, "__version__")


def installed_stub() -> ast.FunctionDef:
    files = importlib.metadata.files("lumdex") or []
    stubs = [f for f in files if f.parts[0] == "lumdex-stubs"]
    assert [f.name for f in stubs] == ["__init__.pyi"], files
    tree = ast.parse(Path(stubs[0].locate()).read_text(encoding="utf-8"))
    exported = next(
        n
        for n in tree.body
        if isinstance(n, ast.Assign) and [t.id for t in n.targets] == ["__all__"]
    )
    assert ast.literal_eval(exported.value) == lumdex.__all__
    functions = [n for n in tree.body if isinstance(n, ast.FunctionDef)]
    assert [f.name for f in functions] == lumdex.__all__
    return functions[0]


def test_stub_installed_with_module_matches_it():
    stub = installed_stub()
    function = lumdex.native_read_zandro
    parameters = [a.arg for a in stub.args.args]
    assert parameters == list(inspect.signature(function).parameters)
    assert not (
        stub.args.posonlyargs or stub.args.kwonlyargs or stub.args.vararg or stub.args.kwarg
    )
    assert [ast.unparse(a.annotation) for a in stub.args.args] == ["str", "SupportsIndex"]
    assert ast.unparse(stub.returns) == "tuple[list[float], list[list[float]]]"
    # The stub documents what the call does; the runtime __doc__ is kept as it was (test_module).
    doc = ast.get_docstring(stub)
    assert doc != inspect.cleandoc(function.__doc__)
    for described in [
        "2-tuple (first, others)",
        "binary32",
        "NativePanic",
        "BaseException",
        "TypeError, OverflowError, UnicodeEncodeError",
    ]:
        assert described in " ".join(doc.split()), described


def test_windows_wheel_declares_the_entry_points_of_the_installed_one():
    # tools/build_windows_wheel.py renders entry_points.txt itself: the console script and the
    # xarray backend must be there as the Linux build backend wrote them.
    import configparser

    import build_windows_wheel

    project = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))["project"]
    rendered = configparser.ConfigParser(delimiters=("=",))
    rendered.optionxform = str  # type: ignore[assignment, method-assign]
    rendered.read_string(build_windows_wheel.entry_points(project) or "")
    windows = {
        (group, name, value)
        for group in rendered.sections()
        for name, value in rendered.items(group)
    }
    installed = {
        (point.group, point.name, point.value)
        for point in importlib.metadata.distribution("lumdex").entry_points
    }
    assert windows == installed
    assert ("console_scripts", "lumdex", "lumdex_arrays._cli:main") in installed
    assert build_windows_wheel.metadata(project)  # every [project] key is one it renders


def test_samples_and_references_are_installed_with_the_package():
    samples = lumdex_arrays.samples()
    assert [p.name for p in samples] == sorted(
        p.name for p in (ROOT / "examples" / "data").glob("*.plt")
    )
    for path in samples:
        assert path.is_absolute()
        assert path.read_bytes() == (ROOT / "examples" / "data" / path.name).read_bytes()
        assert lumdex_arrays.read(path).names[0] == "TIME"
    docs = Path(lumdex_arrays.__file__).parent / "docs"
    for name in ("lumdex.md", "arrays.md", "recipes.md"):
        assert (docs / name).read_bytes() == (ROOT / "docs" / name).read_bytes(), name


def test_windows_wheel_metadata_is_the_linux_wheels():
    # The Windows wheel's METADATA is rendered by the cross-build script from pyproject.toml;
    # the installed distribution's (on Linux, the build backend's) must say the same.
    build_windows_wheel = pytest.importorskip("build_windows_wheel")
    project = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))["project"]
    rendered = email.parser.Parser().parsestr(build_windows_wheel.metadata(project))
    installed = importlib.metadata.metadata("lumdex")
    for field in ("Name", "Version", "Summary", "Requires-Python"):
        assert rendered[field] == installed[field], field
    for field in ("Requires-Dist", "Provides-Extra", "Project-URL"):
        assert sorted(rendered.get_all(field) or []) == sorted(installed.get_all(field) or []), (
            field
        )
    assert (
        rendered.get_payload().strip() == (ROOT / "README.md").read_text(encoding="utf-8").strip()
    )
