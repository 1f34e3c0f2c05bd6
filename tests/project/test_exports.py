"""Each installed extension module exports its init function and nothing else: any other
dynamic symbol (the weak and unique ones of inlined library code, say) could bind to another
object's copy, and on Windows every other export would be a name others could link to."""

import importlib
import struct
import sys
from pathlib import Path

import lumdex
import pytest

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
        (shoff,) = struct.unpack_from(order + "Q", data, 0x28)
        shentsize, shnum = struct.unpack_from(order + "HH", data, 0x3A)
        section = order + "IIQQQQIIQQ"  # name type flags addr offset size link info align entsize
        symbol = order + "IBBHQQ"  # name info other shndx value size
    else:
        (shoff,) = struct.unpack_from(order + "I", data, 0x20)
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
            name, info, shndx = (
                (fields[0], fields[1], fields[3]) if wide else (fields[0], fields[3], fields[5])
            )
            if shndx != SHN_UNDEF:
                text = data[names + name : data.index(b"\0", names + name)].decode()
                found.append((text, BINDINGS.get(info >> 4, str(info >> 4))))
    return sorted(found)


def exported_names(path: Path) -> list[str]:
    """The names in a PE file's export directory, as `objdump -p` lists them."""
    data = path.read_bytes()
    assert data[:2] == b"MZ", path
    (pe,) = struct.unpack_from("<I", data, 0x3C)
    assert data[pe : pe + 4] == b"PE\0\0", path
    sections, optional_size = struct.unpack_from("<2xH12xH", data, pe + 4)
    optional = pe + 24
    (magic,) = struct.unpack_from("<H", data, optional)
    directories = optional + (112 if magic == 0x20B else 96)  # PE32+ or PE32
    export_rva, export_size = struct.unpack_from("<II", data, directories)
    table = [
        struct.unpack_from("<8xIIII", data, optional + optional_size + 40 * i)
        for i in range(sections)
    ]  # virtual size and address, raw size and offset

    def offset(rva: int) -> int:
        for size, address, _, raw in table:
            if address <= rva < address + size:
                return raw + rva - address
        raise AssertionError(f"RVA {rva:#x} is in no section")

    if export_size == 0:
        return []
    count, names = struct.unpack_from("<24xI4xI", data, offset(export_rva))
    found = []
    for i in range(count):
        (name,) = struct.unpack_from("<I", data, offset(names) + 4 * i)
        start = offset(name)
        found.append(data[start : data.index(b"\0", start)].decode())
    return sorted(found)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads an ELF module")
@pytest.mark.parametrize(
    "name, init",
    [("lumdex", "PyInit_lumdex"), ("lumdex_arrays._native", "PyInit__native")],
    ids=["lumdex", "lumdex_arrays._native"],
)
def test_module_exports_only_its_init_function(name, init):
    module = importlib.import_module(name)
    assert defined_dynamic_symbols(Path(module.__file__)) == [(init, "GLOBAL")]


@pytest.mark.skipif(sys.platform != "win32", reason="reads a PE module")
def test_windows_module_exports_only_its_init_function():
    assert exported_names(Path(lumdex.__file__)) == ["PyInit_lumdex"]
