"""`python -m lumdex_arrays`: the `lumdex` command."""

from ._cli import main

if __name__ == "__main__":
    raise SystemExit(main())
