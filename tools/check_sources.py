"""Checks the C++ sources for the project's rules that a compiler does not enforce.

    python tools/check_sources.py [ROOT] [--binding FOLDER ...]

- Python.h only in the binding folders (`BINDING_FOLDERS`, or those given with --binding): the
  platform layer, the reader and the failure layer stay free of the interpreter;
- each of those layers includes only what lies below it (`LAYER_INCLUDES`); a binding may
  include any of them;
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

# The folders whose code binds the core to Python; the only ones that may include Python.h.
BINDING_FOLDERS = ("src/module/", "src/arrays/")

# What each Python-free layer may include from the project, as folder or file prefixes of the
# include path. The reader throws the failure layer's record; the failure layer shows texts
# with the reader's UTF-8 rules; nothing else crosses between them.
LAYER_INCLUDES = {
    "src/platform/": ("platform/",),
    "src/reader/": ("platform/", "reader/", "report/read_failure.hpp"),
    "src/report/": ("platform/", "report/", "reader/utf8.hpp"),
}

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
    return next((layer for layer in LAYER_INCLUDES if relative.startswith(layer)), None)


def findings(root: pathlib.Path, bindings: tuple[str, ...]):
    shown_bindings = ", ".join(bindings)
    for path in sorted((root / "src").rglob("*")):
        if path.suffix not in {".cpp", ".hpp", ".h", ".cc"}:
            continue
        relative = path.relative_to(root).as_posix()
        in_binding = relative.startswith(bindings)
        layer = layer_of(relative)
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            if PYTHON_HEADER.search(line) and not in_binding:
                yield f"{relative}:{number}: Python.h outside the bindings ({shown_bindings})"
            if OS_HEADER.search(line) and not relative.startswith("src/platform/"):
                yield f"{relative}:{number}: operating-system header outside src/platform/"
            included = PROJECT_HEADER.search(line)
            if included and layer is not None and not in_binding:
                header = included.group(1)
                if not header.startswith(LAYER_INCLUDES[layer]):
                    yield f"{relative}:{number}: {layer} may not include {header}"
            match = BANNED_CALLS.search(line)
            if match:
                yield f"{relative}:{number}: {match.group(1)} is not used in this project"


def main(arguments: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("root", nargs="?", default=pathlib.Path(__file__).parent.parent)
    parser.add_argument("--binding", action="append", dest="bindings",
                        help="a binding folder, relative to ROOT, ending in /")
    options = parser.parse_args(arguments)
    bindings = tuple(options.bindings) if options.bindings else BINDING_FOLDERS
    problems = list(findings(pathlib.Path(options.root).resolve(), bindings))
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
