"""The reader's outcome for every input of the fuzz corpus, to compare two builds (Linux's and
Windows') of the module.

  python corpus_outcomes.py read CORPUS_DIR WORK_DIR OUT.json   (in the interpreter to test)
  python corpus_outcomes.py compare A.json B.json               (anywhere)
  python corpus_outcomes.py samples PLOT_DIR CORPUS_DIR         (the *.plt files as inputs)

`read` takes the inputs of fuzz_read_plot_file (a width, then the file: see
fuzz/fuzz_read_plot_file.cpp), writes each file into WORK_DIR and records what the reader gave:
the values as the bits of each double, or the exception's type and message. Its standard output
and error are the module's own lines (the count failure's line, the reports), which the caller
keeps to compare as well. `compare` wants equal outcomes: the same bits, the same messages, where
an os-form error may differ only in its code and the system's text.
"""

from __future__ import annotations

import json
import re
import struct
import sys
from pathlib import Path

OS_FORM = re.compile(r'Os \{ code: -?\d+, kind: (\w+), message: "[^"]*" \}')


def samples(plots: Path, corpus: Path) -> int:
    """Each plot file as an input; the width as examples/ takes it: 15 if the name says so."""
    corpus.mkdir(parents=True, exist_ok=True)
    for plot in sorted(plots.glob("*.plt")):
        width = 15 if "15" in plot.stem else 12
        (corpus / plot.name).write_bytes(bytes([width]) + plot.read_bytes())
    return 0


def width_and_file(data: bytes) -> tuple[int, bytes]:
    if data and data[0] >= 0xF0:
        return int.from_bytes(data[1:5].ljust(4, b"\0"), "little"), data[5:]
    return (data[0] % 64 if data else 0), data[1:]


def read(corpus: Path, work: Path, out: Path) -> int:
    import lumdex

    work.mkdir(parents=True, exist_ok=True)
    outcomes = {}
    for entry in sorted(corpus.iterdir()):
        width, content = width_and_file(entry.read_bytes())
        path = work / entry.name
        path.write_bytes(content)
        try:
            first, others = lumdex.native_read_zandro(str(path), width)
        except BaseException as error:  # noqa: BLE001 - NativePanic derives from BaseException
            outcomes[entry.name] = {
                "raised": f"{type(error).__module__}.{type(error).__name__}",
                "args": [str(a) for a in error.args],
            }
        else:
            columns = [first, *others]
            outcomes[entry.name] = {
                "columns": [struct.pack(f"<{len(c)}d", *c).hex() for c in columns]
            }
        path.unlink()
    out.write_text(json.dumps(outcomes, indent=0, sort_keys=True), encoding="utf-8")
    return 0


def comparable(outcome: dict) -> dict:
    if "args" in outcome:
        return {
            **outcome,
            "args": [
                OS_FORM.sub(r"Os { code: _, kind: \1, message: _ }", a) for a in outcome["args"]
            ],
        }
    return outcome


def compare(a_file: Path, b_file: Path) -> int:
    a = json.loads(a_file.read_text(encoding="utf-8"))
    b = json.loads(b_file.read_text(encoding="utf-8"))
    if sorted(a) != sorted(b):
        print(f"error: the runs read different inputs ({len(a)} and {len(b)})")
        return 1
    differ = [name for name in sorted(a) if comparable(a[name]) != comparable(b[name])]
    for name in differ[:10]:
        print(f"{name}:\n  {a_file.name}: {a[name]}\n  {b_file.name}: {b[name]}")
    values = sum("columns" in o for o in a.values())
    kinds = sorted({o["args"][0].split(":")[0][:40] for o in a.values() if "args" in o})
    print(
        f"{len(a)} inputs, {values} read and {len(a) - values} failed in both: "
        f"{len(differ)} differ; {len(kinds)} kinds of failure"
    )
    return 1 if differ else 0


def main(argv: list[str]) -> int:
    if len(argv) == 5 and argv[1] == "read":
        return read(Path(argv[2]), Path(argv[3]), Path(argv[4]))
    if len(argv) == 4 and argv[1] == "compare":
        return compare(Path(argv[2]), Path(argv[3]))
    if len(argv) == 4 and argv[1] == "samples":
        return samples(Path(argv[2]), Path(argv[3]))
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
