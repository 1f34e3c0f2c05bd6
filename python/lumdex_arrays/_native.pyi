from collections.abc import Callable
from typing import Any

class Values:
    """One parameter's values: a read-only buffer of binary32 (format 'f')."""

    def __buffer__(self, flags: int, /) -> memoryview: ...

class StopFlag:
    """set() ends the reads given this flag at their next read; they raise exception_type()."""

    def __init__(self, exception_type: type[BaseException], /) -> None: ...
    def set(self) -> None: ...
    def is_set(self) -> bool: ...

class Workers:
    """Threads started natively: none starts or is recorded half-way through a Ctrl-C."""

    def start(self, count: int, target: Callable[[], object], /) -> int: ...
    def join(self, timeout: float, /) -> bool: ...

def read(source: bytes | Any, width: int | None,
         select: Callable[[list[str], list[str], list[str]], tuple[int, ...] | None] | None,
         progress: Callable[[int, int | None], object] | None, total: int | None,
         make_error: Callable[..., BaseException], threads: int, smallest: int,
         stop: StopFlag | None,
         known: tuple[list[str], tuple[int, ...] | None] | None, /,
         ) -> tuple[str, list[str], int | None, int, list[Values], list[str], list[str]]: ...
def info(source: bytes | Any, width: int | None, make_error: Callable[..., BaseException], /,
         ) -> tuple[str, list[str], int | None, list[str], list[str]]: ...
