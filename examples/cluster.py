"""Reads a folder of plot files on a Dask cluster: one task a file, each reading its file with
lumdex_arrays on a worker and sending back a summary, and on request the values; the summaries
gathered into a pandas table, one row a file.

    python examples/cluster.py FOLDER [--pattern '*.plt'] [--width 12]
                               [--scheduler tcp://HOST:8786 | --workers N]
                               [--arrays DIR] [--csv FILE]

Without --scheduler it starts a LocalCluster of N worker processes (default 2) on this
machine. With --arrays, each file's values come back too (a Plot, which pickles with its
columns as out-of-band buffers) and are saved as DIR/STEM.npy, a float32 array of shape
(timesteps, parameters). A damaged file comes back as its PlotFileError, which names the file
and where it is damaged: its row shows the message, and the exit status is 1. As a module:
read_folder(client, folder) gives the table and the values.

Needs dask[distributed] and pandas (the extra "cluster"); the cluster's workers need lumdex.
"""

from __future__ import annotations

import argparse
import pathlib
import sys

import lumdex_arrays
import numpy as np  # pandas' own dependency
import pandas as pd
from dask.distributed import Client, LocalCluster

COLUMNS = ["path", "parameters", "timesteps", "width", "first time", "last time", "error"]


def summarise(
    path: str,
    width: int | None,
    keep_values: bool,
) -> tuple[dict[str, object], lumdex_arrays.Plot | None]:
    """On a worker: one file's summary, and its values when asked for. A damaged file's
    PlotFileError is returned in the summary, not raised, so no failure is lost among the
    others and every task ends."""
    try:
        plot = lumdex_arrays.read(path, width)
    except lumdex_arrays.PlotFileError as error:
        return {"path": path, "error": error}, None
    time = plot.column(0) if plot.n_timesteps else None
    summary = {
        "path": path,
        "parameters": plot.n_parameters,
        "timesteps": plot.n_timesteps,
        "width": plot.width,
        "first time": None if time is None else float(time[0]),
        "last time": None if time is None else float(time[-1]),
        "error": None,
    }
    return summary, plot if keep_values else None


def read_folder(
    client: Client,
    folder: pathlib.Path,
    pattern: str = "*.plt",
    width: int | None = None,
    keep_values: bool = False,
) -> tuple[pd.DataFrame, dict[str, lumdex_arrays.Plot]]:
    """Every file of `folder` that matches `pattern`, read on the cluster: a table of their
    summaries in the files' order (a PlotFileError in "error" for a damaged one) and, with
    `keep_values`, the Plot of each file that was read, by path."""
    paths = [str(path) for path in sorted(folder.glob(pattern))]
    futures = client.map(summarise, paths, width=width, keep_values=keep_values, pure=False)
    # Anything but a file's own failure (a worker lost again and again, a bug) is raised here.
    results = client.gather(futures)
    table = pd.DataFrame([summary for summary, _ in results], columns=COLUMNS)
    values = {summary["path"]: plot for summary, plot in results if plot is not None}
    return table, values


def main(arguments: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("folder", type=pathlib.Path)
    parser.add_argument("--pattern", default="*.plt")
    parser.add_argument("--width", type=int, choices=[12, 15], help="default: told by each file")
    parser.add_argument("--scheduler", help="a running cluster's scheduler address")
    parser.add_argument(
        "--workers", type=int, default=2, help="worker processes of a local cluster (default 2)"
    )
    parser.add_argument("--arrays", type=pathlib.Path, metavar="DIR")
    parser.add_argument("--csv", type=pathlib.Path, metavar="FILE")
    options = parser.parse_args(arguments)
    if options.scheduler:
        client = Client(options.scheduler)
        cluster = None
    else:
        cluster = LocalCluster(
            n_workers=options.workers, threads_per_worker=1, processes=True, dashboard_address=None
        )
        client = Client(cluster)
    try:
        table, values = read_folder(
            client,
            options.folder,
            options.pattern,
            options.width,
            keep_values=options.arrays is not None,
        )
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    if options.arrays is not None:
        options.arrays.mkdir(parents=True, exist_ok=True)
        for path, plot in values.items():
            np.save(options.arrays / (pathlib.Path(path).stem + ".npy"), plot.to_numpy())
    if options.csv is not None:
        table.to_csv(options.csv, index=False, float_format="%.9g")
    failed = table["error"].notna()
    print(f"{len(table)} files: {len(table) - failed.sum()} read, {failed.sum()} damaged")
    for error in table.loc[failed, "error"]:
        print(f"  {error}")
    return 1 if failed.any() else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
