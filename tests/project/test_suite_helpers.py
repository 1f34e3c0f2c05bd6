"""The suite's own helpers, where a fault in them would hide one of the module's."""

from __future__ import annotations

import pytest
from child_processes import WINE_START_FAILURE, retrying_starts


def start_failure(code: int) -> OSError:
    error = OSError(code, "could not start")
    error.winerror = code  # as Windows sets it; POSIX's OSError has no such attribute
    return error


# (failures before the start succeeds, their code, calls made, what the caller gets)
@pytest.mark.parametrize(
    "failures, code, calls, outcome",
    [
        (2, WINE_START_FAILURE, 3, "started"),
        (9, WINE_START_FAILURE, 5, WINE_START_FAILURE),
        (1, 2, 1, 2),
        (1, 5, 1, 5),
    ],
    ids=["Wine's quirk, tried again", "but not forever", "a missing program", "access denied"],
)
def test_only_wines_failure_to_start_is_tried_again(failures, code, calls, outcome):
    made = []

    def create_process(*args, **kwargs):
        made.append((args, kwargs))
        if len(made) <= failures:
            raise start_failure(code)
        return "started"

    create = retrying_starts(create_process, tries=5, pause=0)
    if outcome == "started":
        assert create("python.exe", flags=8) == "started"
    else:
        with pytest.raises(OSError) as caught:
            create("python.exe", flags=8)
        assert caught.value.winerror == outcome
    assert made == [(("python.exe",), {"flags": 8})] * calls
