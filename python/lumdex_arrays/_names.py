"""The parameters a selection names (the reader has made the names unique)."""

from __future__ import annotations

import difflib
import operator
from collections.abc import Iterable, Sequence
from typing import SupportsIndex, cast

Selector = int | str


def selectors(parameters: object) -> list[Selector] | None:
    """The `parameters` argument checked: None, or its items as indices and names."""
    if parameters is None:
        return None
    if isinstance(parameters, (str, bytes, bytearray)):
        raise TypeError(
            f"parameters must be a sequence of indices and names, not {type(parameters).__name__}"
        )
    if not isinstance(parameters, Iterable):
        raise TypeError(
            f"parameters must be a sequence of indices and names, not {type(parameters).__name__}"
        )
    out: list[Selector] = []
    for item in cast(Iterable[object], parameters):
        if isinstance(item, str):
            out.append(item)
        elif isinstance(item, bool):
            raise TypeError(f"parameters: {item!r} is neither an index nor a name")
        else:
            try:
                out.append(operator.index(cast(SupportsIndex, item)))
            except TypeError:
                raise TypeError(f"parameters: {item!r} is neither an index nor a name") from None
    return out


def resolve(wanted: Sequence[Selector], names: Sequence[str]) -> tuple[int, ...]:
    """The file's indices of the parameters `wanted` names, in its order."""
    count = len(names)
    by_name = {name: index for index, name in enumerate(names)}
    out: list[int] = []
    chosen: set[int] = set()
    for item in wanted:
        if isinstance(item, str):
            if item not in by_name:
                raise KeyError(unknown_name(item, names))
            index = by_name[item]
        else:
            index = item + count if item < 0 else item
            if not 0 <= index < count:
                raise IndexError(
                    f"parameter index {item} is out of range for "
                    f"{count} parameter{'' if count == 1 else 's'}"
                )
        if index in chosen:
            raise ValueError(f"parameter {index} ({names[index]!r}) is selected twice")
        chosen.add(index)
        out.append(index)
    return tuple(out)


def unknown_name(name: str, names: Sequence[str]) -> str:
    closest = difflib.get_close_matches(name, names, n=3, cutoff=0.0)
    if not closest:
        return f"no parameter is named {name!r}"
    shown = [repr(n) for n in closest]
    listed = shown[0] if len(shown) == 1 else ", ".join(shown[:-1]) + " and " + shown[-1]
    return (
        f"no parameter is named {name!r}; the closest {'is' if len(shown) == 1 else 'are'} {listed}"
    )
