"""Each installed extension module exports its init function and nothing else: any other
dynamic symbol (the weak and unique ones of inlined library code, say) could bind to another
object's copy."""

import struct
import sys
from pathlib import Path

import pytest

import lumdex
import lumdex_arrays._native

SHT_DYNSYM = 11
SHN_UNDEF = 0
BINDINGS = {0: "LOCAL", 1: "GLOBAL", 2: "WEAK", 10: "UNIQUE"}


def defined_dynamic_symbols(path: Path) -> list[tuple[str, str]]:
    """(name, binding) of each symbol defined in the file's .dynsym, as `nm -D --defined-only`."""
    data = path.read_bytes()
    assert data[:4] == b"\x7fELF", path
    wide = data[4] == 2
    order = "<" if data[5] == 1 else ">"
    if wide:
        shoff, = struct.unpack_from(order + "Q", data, 0x28)
        shentsize, shnum = struct.unpack_from(order + "HH", data, 0x3A)
        section = order + "IIQQQQIIQQ"  # name type flags addr offset size link info align entsize
        symbol = order + "IBBHQQ"  # name info other shndx value size
    else:
        shoff, = struct.unpack_from(order + "I", data, 0x20)
        shentsize, shnum = struct.unpack_from(order + "HH", data, 0x2E)
        section = order + "IIIIIIIIII"
        symbol = order + "IIIBBH"  # name value size info other shndx
    sections = [struct.unpack_from(section, data, shoff + i * shentsize) for i in range(shnum)]
    found = []
    for _, kind, _, _, offset, size, link, _, _, entsize in sections:
        if kind != SHT_DYNSYM:
            continue
        names = sections[link][4]
        for start in range(offset + entsize, offset + size, entsize):  # entry 0 is the null symbol
            fields = struct.unpack_from(symbol, data, start)
            name, info, shndx = (fields[0], fields[1], fields[3]) if wide else \
                (fields[0], fields[3], fields[5])
            if shndx != SHN_UNDEF:
                text = data[names + name:data.index(b"\0", names + name)].decode()
                found.append((text, BINDINGS.get(info >> 4, str(info >> 4))))
    return sorted(found)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads an ELF module")
@pytest.mark.parametrize("module, init", [(lumdex, "PyInit_lumdex"),
                                          (lumdex_arrays._native, "PyInit__native")],
                         ids=["lumdex", "lumdex_arrays._native"])
def test_module_exports_only_its_init_function(module, init):
    assert defined_dynamic_symbols(Path(module.__file__)) == [(init, "GLOBAL")]
