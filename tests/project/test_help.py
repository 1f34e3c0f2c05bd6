"""help() is enough to use the package: each public function's docstring describes every one
of its arguments, what it gives and what it raises."""

from __future__ import annotations

import inspect

import lumdex_arrays
import pytest

FUNCTIONS = [
    getattr(lumdex_arrays, name)
    for name in lumdex_arrays.__all__
    if inspect.isfunction(getattr(lumdex_arrays, name))
]


@pytest.mark.smoke
@pytest.mark.parametrize("function", FUNCTIONS, ids=lambda f: f.__name__)
def test_docstring_describes_arguments_results_and_exceptions(function):
    doc = inspect.getdoc(function)
    assert doc and "documentation" not in doc
    sections = [s for s in ("Arguments:", "Returns:", "Yields:", "Raises:") if s in doc]
    parameters = list(inspect.signature(function).parameters)
    assert sections[-1] == "Raises:" and ("Returns:" in doc) != ("Yields:" in doc), sections
    if parameters:
        described = doc.split("Arguments:", 1)[1].split("\n\n", 1)[0]
        missing = [p for p in parameters if f"\n    {p}: " not in "\n" + described]
        assert not missing, f"{function.__name__} does not describe {missing}"
