"""Turns a plot file into a NumPy array and a pandas DataFrame.

    python examples/convert.py [FILE[:WIDTH] ...] [--csv DIR]

Prints each array's shape and type and the first rows of each DataFrame; with --csv it also
writes FILE's stem plus ".csv" into DIR. As a module: to_numpy(path, width) gives an array of
shape (timesteps, parameters) with parameter 0 in column 0, and to_pandas(path, width) a
DataFrame whose columns are the parameters' names. Both read the file with lumdex_arrays, whose
binary32 columns become the float32 array with one copy. Needs numpy, and pandas for to_pandas.
"""

from __future__ import annotations

import argparse
import pathlib
import sys

import lumdex_arrays
import numpy as np
from plotfiles import targets


def to_numpy(path: pathlib.Path, width: int) -> np.ndarray:
    # A file without timesteps still gives one column per parameter.
    return lumdex_arrays.read(path, width).to_numpy()


def to_pandas(path: pathlib.Path, width: int):
    return lumdex_arrays.read(path, width).to_pandas()


def main(arguments: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("files", nargs="*", metavar="FILE[:WIDTH]")
    parser.add_argument("--csv", type=pathlib.Path, metavar="DIR")
    options = parser.parse_args(arguments)
    for path, width in targets(options.files):
        frame = to_pandas(path, width)
        array = frame.to_numpy()
        print(f"{path.name}: array of shape {array.shape}, {array.dtype}")
        print(frame.iloc[:, :4].head().to_string())
        if options.csv:
            options.csv.mkdir(parents=True, exist_ok=True)
            out = options.csv / (path.stem + ".csv")
            frame.to_csv(out, index=False, float_format="%.9g")
            print(f"wrote {out}")
        print()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
