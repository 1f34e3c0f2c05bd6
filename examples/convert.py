"""Turns a plot file into a NumPy array and a pandas DataFrame.

    python examples/convert.py [FILE[:WIDTH] ...] [--csv DIR]

Prints each array's shape and type and the first rows of each DataFrame; with --csv it also
writes FILE's stem plus ".csv" into DIR. As a module: to_numpy(path, width) gives an array of
shape (timesteps, parameters) with parameter 0 in column 0, and to_pandas(path, width) a
DataFrame whose columns are named by the parameter lines of the file. The values are binary32
already, so the array's type float32 holds them exactly. Needs numpy, and pandas for to_pandas.
"""

from __future__ import annotations

import argparse
import pathlib
import sys

import numpy as np

from plotfiles import parameter_names, read_columns, targets


def to_numpy(path: pathlib.Path, width: int) -> np.ndarray:
    columns = read_columns(path, width)
    # A file without timesteps still gives one column per parameter.
    array = np.empty((len(columns[0]), len(columns)), dtype=np.float32)
    for index, column in enumerate(columns):
        array[:, index] = column
    return array


def to_pandas(path: pathlib.Path, width: int):
    import pandas as pd

    array = to_numpy(path, width)
    return pd.DataFrame(array, columns=parameter_names(path, array.shape[1]))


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
