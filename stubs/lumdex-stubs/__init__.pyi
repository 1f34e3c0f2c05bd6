from typing import SupportsIndex

__all__ = ["native_read_zandro"]

def native_read_zandro(
    file_path: str, n_digits: SupportsIndex
) -> tuple[list[float], list[list[float]]]:
    """# Reads in the zandro file.

    1. First opens the
    1. Gets the number of parameters
    1. Gets the parameter names
    1. Loops over the rest of the file

    ## ZANDRO plot file shape
    The ZANDRO data is stored in blocks per timestep with a max width of 10 columns.
    There are 2 versions of the ZANDRO plot file:
    1. 6 digits of percision, n_digits=12
    1. 9 digits of precision, n_digits=15

    Parameters
    ----------
    file_path: str
        the file path
    n_digits: int (unsigned size)
        the width of a datafield

    Returns
    -------
    all_data: Sequence[Sequence[float32]]
        the data stored in a vector of columns/vectors.
    """
