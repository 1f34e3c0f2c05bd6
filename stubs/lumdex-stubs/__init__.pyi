from typing import SupportsIndex

__all__ = ["native_read_zandro"]

def native_read_zandro(
    file_path: str, n_digits: SupportsIndex
) -> tuple[list[float], list[list[float]]]:
    """Read a ZANDRO plot file in one pass.

    Parameters
    ----------
    file_path: str
        the file's path, used as its UTF-8 bytes (pass str(path) for a Path)
    n_digits: SupportsIndex
        the width of a field in bytes, 0 to 2**32 - 1: 12 for files with 6
        digits of precision, 15 for files with 9

    Returns
    -------
    tuple[list[float], list[list[float]]]
        a 2-tuple (first, others): parameter 0's value for every timestep,
        and one such list for each further parameter (others[j] is parameter
        j + 1). Each value is its field's number rounded once to binary32,
        then widened exactly to a float.

    Raises
    ------
    NativePanic
        for every problem in the file (a BaseException, from the module
        native_runtime), with a message that names it; nothing is returned.
    TypeError, OverflowError, UnicodeEncodeError
        for wrong arguments, before any file is opened.
    """
