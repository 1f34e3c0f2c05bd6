"""Checks the C++ sources for the project's rules that a compiler does not enforce.

    python tools/check_sources.py [ROOT]

- Python.h only in src/module/ (the reader and the platform layer stay free of the interpreter);
- no PyErr_Fetch/PyErr_Restore (the 3.12 raised-exception calls keep the exception whole);
- no borrowed-reference lookups whose result can vanish under us (PyDict_GetItem and friends,
  PyList_GetItem, PyTuple_GetItem, PyWeakref_GetObject);
- operating-system headers only in src/platform/.

Prints one line per finding and exits 1 when there is any.
"""

import pathlib
import re
import sys

BANNED_CALLS = re.compile(
    r"\b(PyErr_Fetch|PyErr_Restore|PyErr_NormalizeException|PyDict_GetItem|PyDict_GetItemString|"
    r"PyDict_GetItemWithError|PyList_GetItem|PyTuple_GetItem|PyWeakref_GetObject|"
    r"PySys_GetObject|PyImport_AddModule)\s*\("
)
PYTHON_HEADER = re.compile(r'#\s*include\s*[<"]Python\.h[>"]')
OS_HEADER = re.compile(
    r"#\s*include\s*<(unistd\.h|fcntl\.h|sys/[a-z_]+\.h|pthread\.h|dlfcn\.h|execinfo\.h|"
    r"windows\.h|signal\.h)>"
)


def findings(root: pathlib.Path):
    for path in sorted((root / "src").rglob("*")):
        if path.suffix not in {".cpp", ".hpp", ".h", ".cc"}:
            continue
        relative = path.relative_to(root).as_posix()
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            if PYTHON_HEADER.search(line) and not relative.startswith("src/module/"):
                yield f"{relative}:{number}: Python.h outside src/module/"
            if OS_HEADER.search(line) and not relative.startswith("src/platform/"):
                yield f"{relative}:{number}: operating-system header outside src/platform/"
            match = BANNED_CALLS.search(line)
            if match:
                yield f"{relative}:{number}: {match.group(1)} is not used in this project"


def main(arguments: list[str]) -> int:
    root = pathlib.Path(arguments[0] if arguments else pathlib.Path(__file__).parent.parent)
    problems = list(findings(root.resolve()))
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
