from collections.abc import Callable
from typing import Any

class Values:
    """One parameter's values: a read-only buffer of binary32 (format 'f')."""

    def __buffer__(self, flags: int, /) -> memoryview: ...

def read(source: bytes | Any, width: int | None,
         select: Callable[[list[str]], tuple[int, ...] | None] | None,
         progress: Callable[[int, int | None], object] | None, total: int | None,
         make_error: Callable[..., BaseException], threads: int, smallest: int, /,
         ) -> tuple[str, list[str], int | None, int, list[Values]]: ...
def info(source: bytes | Any, width: int | None, make_error: Callable[..., BaseException], /,
         ) -> tuple[str, list[str], int | None]: ...
def tokens(text: str, /) -> list[str]: ...
