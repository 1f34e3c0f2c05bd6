"""One measured read in a fresh process; prints one JSON line.

    python bench/child.py READER PATH WIDTH [PARSED.npy]

Time is the reader's call alone, as wall-clock and as CPU time of the process (imports and, for the floor, loading the
already parsed values come before it), with the page faults and system time it took.  Peak memory is the highest resident
set size during the call, from the kernel's high-water mark reset just before
it; `rss_before` is what the process held when the call began.
"""

from __future__ import annotations

import gc
import json
import os
import resource
import sys
import time


def _status_kb(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def _reset_peak() -> bool:
    # Writing 5 resets the high-water mark to the current resident size.
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def main(argv: list[str]) -> int:
    name, path, width = argv[0], argv[1], int(argv[2])
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import readers

    reader = readers.READERS[name]
    kwargs = {}
    if name == "floor":
        import numpy as np

        kwargs["parsed"] = np.load(argv[3])
    elif name == "lumdex":
        import lumdex  # noqa: F401  (imported before the clock starts, like the peers' modules)
    elif name.startswith("arrays"):
        import lumdex_arrays  # noqa: F401

        if name == "arrays_numpy":
            import numpy  # noqa: F401
        if name == "arrays_pandas":
            import pandas  # noqa: F401
    elif name.startswith("numpy"):
        import numpy  # noqa: F401
    elif name.startswith("pandas"):
        import pandas  # noqa: F401
    if name.startswith("arrays"):
        # lumdex_arrays imports NumPy, whose BLAS threads spin for about 0.1 s after the
        # import: a read in threads at once would share the cores with them (RESULTS.md,
        # "A Plot to Arrow, polars and pandas", measures that). The read is timed after.
        time.sleep(0.2)
    gc.collect()
    rss_before = _status_kb("VmRSS")
    reset = _reset_peak()
    usage_start = resource.getrusage(resource.RUSAGE_SELF)
    cpu_start = time.process_time()
    start = time.perf_counter()
    result = reader(path, width, **kwargs)
    seconds = time.perf_counter() - start
    cpu_seconds = time.process_time() - cpu_start
    usage = resource.getrusage(resource.RUSAGE_SELF)
    if reset:
        peak = _status_kb("VmHWM")
    else:
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    rss_after = _status_kb("VmRSS")
    if name in readers.BYTE_READERS:
        values, size, visible, params = 0, result, result, None
    elif name in readers.ARRAY_READERS:
        values, size = readers.array_result_size(result)
        visible, params = size, None
    else:
        size, visible = readers.result_size(result)
        first, others = result
        values, params = len(first) + sum(map(len, others)), 1 + len(others)
    print(
        json.dumps(
            {
                "reader": name,
                "path": path,
                "seconds": seconds,
                "cpu_seconds": cpu_seconds,
                # Page faults (those that found the page in memory) and system time, of all threads.
                "faults": usage.ru_minflt - usage_start.ru_minflt,
                "sys_seconds": usage.ru_stime - usage_start.ru_stime,
                "rss_before": rss_before * 1024,
                "peak_rss": peak * 1024,
                "rss_after": rss_after * 1024,
                "peak_exact": reset,
                "result_bytes": size,
                "result_getsizeof": visible,
                "values": values,
                "params": params,
            }
        ),
        flush=True,
    )
    # The result's teardown is no part of the measurement.
    os._exit(0)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
