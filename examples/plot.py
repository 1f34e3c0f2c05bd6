"""Draws chosen parameters of a plot file against parameter 0 (usually time) and writes a PNG.

    python examples/plot.py FILE[:WIDTH] [-p INDEX ...] [-o OUT.png]

Each chosen parameter gets its own panel, since the parameters of one file differ in scale by
many orders of magnitude; the panels share the axis of parameter 0. Without -p the first three
further parameters are drawn; without -o the PNG is written as FILE's stem plus ".png" in the
current directory. Needs matplotlib (pip install "lumdex[plot]" or pip install matplotlib).
"""

from __future__ import annotations

import argparse
import pathlib
import sys

import matplotlib

matplotlib.use("Agg")  # files only; no display needed
import matplotlib.pyplot as plt  # noqa: E402
from plotfiles import parameter_names, parse_target, read_columns  # noqa: E402


def plot(path: pathlib.Path, width: int, chosen: list[int] | None, out: pathlib.Path) -> None:
    columns = read_columns(path, width)
    if len(columns) < 2:
        raise SystemExit(f"{path.name}: only parameter 0; nothing to draw against it")
    if chosen is None:
        chosen = list(range(1, min(len(columns), 4)))
    wrong = [i for i in chosen if not 1 <= i < len(columns)]
    if wrong:
        raise SystemExit(f"{path.name}: parameters are 1 to {len(columns) - 1}, not {wrong}")
    names = parameter_names(path)
    figure, axes = plt.subplots(
        len(chosen), 1, sharex=True, squeeze=False, figsize=(8, 1.0 + 2.0 * len(chosen))
    )
    for panel, index in zip(axes[:, 0], chosen):
        panel.plot(columns[0], columns[index], linewidth=1.2)
        panel.set_ylabel(f"parameter {index}\n{names[index]}", fontsize=8)
        panel.grid(True, alpha=0.3)
    axes[-1, 0].set_xlabel(f"parameter 0: {names[0]}")
    figure.suptitle(f"{path.name}: {len(columns[0])} timesteps")
    figure.tight_layout()
    figure.savefig(out, dpi=100)
    plt.close(figure)


def main(arguments: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("file", help="FILE or FILE:WIDTH")
    parser.add_argument("-p", "--parameters", type=int, nargs="+", metavar="INDEX")
    parser.add_argument("-o", "--out", type=pathlib.Path)
    options = parser.parse_args(arguments)
    path, width = parse_target(options.file)
    out = options.out or pathlib.Path(path.stem + ".png")
    plot(path, width, options.parameters, out)
    print(f"wrote {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
