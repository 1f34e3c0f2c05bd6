"""Reads plot files and prints what is in them: parameter and timestep counts, first values.

    python examples/show_samples.py [FILE ...]

Without arguments it reads the bundled samples in examples/data/. The field width is taken
from the file name (a name holding "15" is read with 15-byte fields, any other with 12), or
given as FILE:WIDTH.
"""

import pathlib
import sys

import lumdex

DATA = pathlib.Path(__file__).resolve().parent / "data"


def width_for(path: pathlib.Path) -> int:
    return 15 if "15" in path.stem else 12


def show(path: pathlib.Path, width: int) -> None:
    first, others = lumdex.native_read_zandro(str(path), width)
    columns = [first, *others]
    print(f"{path.name}: {len(columns)} parameters, {len(first)} timesteps, {width}-byte fields")
    for index, column in enumerate(columns[:4]):
        head = ", ".join(f"{v:.7g}" for v in column[:4])
        more = ", ..." if len(column) > 4 else ""
        print(f"  parameter {index}: [{head}{more}]")
    if len(columns) > 4:
        print(f"  ... and {len(columns) - 4} more parameters")


def main(arguments: list[str]) -> int:
    targets = []
    for argument in arguments:
        name, _, width = argument.rpartition(":") if ":" in argument else (argument, "", "")
        path = pathlib.Path(name)
        targets.append((path, int(width) if width else width_for(path)))
    if not targets:
        targets = [(p, width_for(p)) for p in sorted(DATA.glob("*.plt"))]
    for path, width in targets:
        show(path, width)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
