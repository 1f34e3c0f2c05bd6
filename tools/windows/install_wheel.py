"""Installs a wheel into the interpreter that runs this script (the Windows one), as pip would:
only if one of the wheel's tags is among the interpreter's, and only once every file of it
matches RECORD. Usage: python.exe install_wheel.py WHEEL"""

import sys
import sysconfig
from pathlib import Path

from installer import install
from installer.destinations import SchemeDictionaryDestination
from installer.sources import WheelFile
from installer.utils import get_launcher_kind
from packaging.tags import sys_tags
from packaging.utils import parse_wheel_filename


def main(wheel: str) -> int:
    _, _, _, tags = parse_wheel_filename(Path(wheel).name)
    if not tags & set(sys_tags()):
        print(f"error: {Path(wheel).name} is not for this interpreter", file=sys.stderr)
        return 1
    with WheelFile.open(wheel) as source:
        source.validate_record()
        destination = SchemeDictionaryDestination(
            sysconfig.get_paths(),
            interpreter=sys.executable,
            script_kind=get_launcher_kind(),
            bytecode_optimization_levels=[],
        )
        install(source, destination, {"INSTALLER": b"tools/windows/install_wheel.py\n"})
    print(f"installed {Path(wheel).name} into {sysconfig.get_paths()['platlib']}")
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
