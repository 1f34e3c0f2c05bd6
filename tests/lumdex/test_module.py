"""What `import lumdex` exposes."""

import inspect

import lumdex
from child_processes import run_py

FN = lumdex.native_read_zandro

DOC_LINES = [
    "# Reads in the zandro file.",
    "",
    "1. First opens the",
    "1. Gets the number of parameters",
    "1. Gets the parameter names",
    "1. Loops over the rest of the file",
    "",
    "## ZANDRO plot file shape",
    "The ZANDRO data is stored in blocks per timestep with a max width of 10 columns.",
    "There are 2 versions of the ZANDRO plot file:",
    "1. 6 digits of percision, n_digits=12",
    "1. 9 digits of precision, n_digits=15",
    "",
    "Parameters",
    "----------",
    "file_path: ",
    "    the file path",
    "n_digits: ",
    "    the width of a datafield",
    "",
    "Returns",
    "-------",
    "all_data: ",
    "    the data stored in a vector of columns/vectors.",
]
# Lines whose type annotation is free: only the prefix is fixed.
PREFIX_ONLY = {15, 17, 22}


def test_module_attributes():
    assert lumdex.__doc__ == ""
    assert type(lumdex.__all__) is list
    assert lumdex.__all__ == ["native_read_zandro"]
    assert lumdex.__name__ == "lumdex"
    public = [n for n in dir(lumdex) if not n.startswith("_")]
    assert public == ["native_read_zandro"]


def test_function_attributes():
    assert type(FN).__name__ == "builtin_function_or_method"
    assert FN.__name__ == "native_read_zandro"
    assert FN.__qualname__ == "native_read_zandro"
    assert FN.__module__ == "lumdex"
    assert FN.__self__ is None
    assert FN.__text_signature__ == "(file_path, n_digits)"


def test_function_doc():
    doc = FN.__doc__
    assert doc.isascii()
    assert doc.endswith("\n") and not doc.endswith("\n\n")
    lines = doc.splitlines()
    assert len(lines) == len(DOC_LINES)
    for i, (got, want) in enumerate(zip(lines, DOC_LINES)):
        if i in PREFIX_ONLY:
            assert got.startswith(want) and len(got) > len(want), (i, got)
        else:
            assert got == want, (i, got)


def test_signature():
    sig = inspect.signature(FN)
    params = list(sig.parameters.values())
    assert [p.name for p in params] == ["file_path", "n_digits"]
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params)
    assert all(p.default is inspect.Parameter.empty for p in params)


def test_reimport_gives_working_module():
    code = """
        import sys, lumdex
        first = lumdex
        del sys.modules['lumdex']
        import lumdex as again
        assert again is not first
        assert again.__all__ == ['native_read_zandro'], again.__all__
        assert again.native_read_zandro.__module__ == 'lumdex'
        print('ok')
    """
    rc, out, err = run_py(code)
    assert (rc, out) == (0, b"ok\n"), err
