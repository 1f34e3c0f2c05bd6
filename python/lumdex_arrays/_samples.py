"""`samples`: the small plot files installed with the package, to try it on."""

from __future__ import annotations

from pathlib import Path

_FOLDER = Path(__file__).resolve().parent / "samples"


def samples() -> list[Path]:
    """The sample plot files installed with the package, as absolute paths sorted by name.

    Each is a small synthetic run that any function of the package reads as it is:

    - ``sample12.plt``: 12 parameters, 40 timesteps, 12-byte fields (6 digits), LF line ends;
    - ``sample12_crlf.plt``: 3 parameters, 30 timesteps, 12-byte fields, CR LF line ends;
    - ``sample15.plt``: 35 parameters, 20 timesteps, 15-byte fields (9 digits), LF line ends.

    Parameter 0 of each is ``TIME``.

    Returns:
        list: the `pathlib.Path` of each file, for `read`, `info` and the other functions.

    Raises:
        FileNotFoundError: the installation holds no samples (a build that left them out).

    Example::

        import lumdex_arrays
        plot = lumdex_arrays.read(lumdex_arrays.samples()[0])
    """
    found = sorted(_FOLDER.glob("*.plt"))
    if not found:
        raise FileNotFoundError(f"no sample plot files in {_FOLDER}")
    return found
