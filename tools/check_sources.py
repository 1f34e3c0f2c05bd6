"""Checks the C++ sources for the project's rules that a compiler does not enforce.

    python tools/check_sources.py [ROOT]

- one layer per folder under src/, in include order (`LAYERS`): a file includes only headers of
  its own layer and of those listed before it; a binding (a folder under src/bindings/) includes
  every layer, the headers at the top of src/bindings/ and its own folder, never another binding;
- Python.h only in the bindings: the platform layer, the text rules, the failure layer and the
  reader stay free of the interpreter;
- no PyErr_Fetch/PyErr_Restore (the 3.12 raised-exception calls keep the exception whole);
- no borrowed-reference lookups whose result can vanish under us (PyDict_GetItem and friends,
  PyList_GetItem, PyTuple_GetItem, PyWeakref_GetObject);
- operating-system headers only in src/platform/.

Prints one line per finding and exits 1 when there is any.
"""

import argparse
import pathlib
import re
import sys

# The layers, lowest first; each may include only itself and those before it.
LAYERS = ("platform/", "text/", "failure/", "reader/", "bindings/")
BINDINGS = "bindings/"

BANNED_CALLS = re.compile(
    r"\b(PyErr_Fetch|PyErr_Restore|PyErr_NormalizeException|PyDict_GetItem|PyDict_GetItemString|"
    r"PyDict_GetItemWithError|PyList_GetItem|PyTuple_GetItem|PyWeakref_GetObject|"
    r"PySys_GetObject|PyImport_AddModule)\s*\("
)
PYTHON_HEADER = re.compile(r'#\s*include\s*[<"]Python\.h[>"]')
PROJECT_HEADER = re.compile(r'#\s*include\s*"([^"]+)"')
OS_HEADER = re.compile(
    r"#\s*include\s*<(unistd\.h|fcntl\.h|sys/[a-z_]+\.h|pthread\.h|dlfcn\.h|execinfo\.h|"
    r"windows\.h|winternl\.h|signal\.h)>"
)


def layer_of(relative: str) -> str | None:
    inside = relative.removeprefix("src/")
    return next((layer for layer in LAYERS if inside.startswith(layer)), None)


def binding_of(relative: str) -> str | None:
    """The binding folder (`bindings/NAME/`) that holds a file, if any."""
    parts = relative.removeprefix("src/").split("/")
    return f"{BINDINGS}{parts[1]}/" if parts[0] + "/" == BINDINGS and len(parts) > 2 else None


def may_include(relative: str, layer: str, header: str) -> bool:
    allowed = LAYERS[: LAYERS.index(layer) + 1]
    if not header.startswith(allowed):
        return False
    if not header.startswith(BINDINGS):
        return True
    # Within the bindings: the shared headers at the top, and the file's own binding.
    own = binding_of(relative)
    return "/" not in header.removeprefix(BINDINGS) or (own is not None and header.startswith(own))


def findings(root: pathlib.Path):
    for path in sorted((root / "src").rglob("*")):
        if path.suffix not in {".cpp", ".hpp", ".h", ".cc"}:
            continue
        relative = path.relative_to(root).as_posix()
        layer = layer_of(relative)
        if layer is None:
            yield f"{relative}: outside the layers ({', '.join('src/' + x for x in LAYERS)})"
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            if PYTHON_HEADER.search(line) and layer != BINDINGS:
                yield f"{relative}:{number}: Python.h outside the bindings (src/{BINDINGS})"
            if OS_HEADER.search(line) and layer != "platform/":
                yield f"{relative}:{number}: operating-system header outside src/platform/"
            included = PROJECT_HEADER.search(line)
            if (
                included
                and layer is not None
                and not may_include(relative, layer, included.group(1))
            ):
                yield f"{relative}:{number}: src/{layer} may not include {included.group(1)}"
            match = BANNED_CALLS.search(line)
            if match:
                yield f"{relative}:{number}: {match.group(1)} is not used in this project"


def main(arguments: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("root", nargs="?", default=pathlib.Path(__file__).parent.parent)
    options = parser.parse_args(arguments)
    problems = list(findings(pathlib.Path(options.root).resolve()))
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
