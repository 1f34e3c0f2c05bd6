"""Plot-file texts for the tests: fields, value lines, whole files."""

from __future__ import annotations


def field(text: str, width: int) -> str:
    """A value right-aligned in a field of `width` bytes (UTF-8 length)."""
    pad = width - len(text.encode("utf-8"))
    assert pad >= 0, (text, width)
    return " " * pad + text


def value_lines(values: list[str], width: int) -> list[str]:
    """The value lines of one block: at most 10 fields to a line."""
    return ["".join(field(v, width) for v in values[j : j + 10]) for j in range(0, len(values), 10)]


def plot_text(
    blocks: list[list[str]],
    width: int,
    *,
    n_params: int | None = None,
    header: str | None = None,
    names: list[str] | None = None,
    head: str = " STEP",
    eol: str = "\n",
    final_eol: bool = True,
) -> str:
    """A whole plot file: header, parameter lines, one block per entry of
    `blocks` (each a list with one value text per parameter)."""
    if n_params is None:
        n_params = len(blocks[0])
    if header is None:
        header = f"  ZANDRO PLOT FILE   {n_params}"
    if names is None:
        names = [f"{i + 1:5d}  PARAM_{i:03d}" for i in range(n_params)]
    lines = [header, *names]
    for b, values in enumerate(blocks):
        assert len(values) == n_params
        lines.append(f"{head} {b}" if head else "")
        lines.extend(value_lines(values, width))
    text = eol.join(lines)
    return text + eol if final_eol else text


def e_format(x: float, width: int) -> str:
    """The text a plot writer puts in a field: 5 or 9 digits after the point."""
    return f"{x:.{5 if width == 12 else 8}E}"
