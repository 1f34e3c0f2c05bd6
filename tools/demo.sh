#!/usr/bin/env bash
# Sets up the environment, builds lumdex, prints a summary table of the bundled sample plot files
# (or of the files given as arguments) and, when matplotlib is installed, draws one of them.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/venv.sh
# The distribution's own dependencies (the build installs without them, for speed).
make_venv "numpy>=2.1"
install_lumdex
"$PY" examples/summary.py "$@"
echo
if "$PY" -c "import matplotlib" 2>/dev/null; then
    mkdir -p build/demo
    "$PY" examples/plot.py examples/data/sample12.plt -p 6 7 11 -o build/demo/sample12.png
else
    echo "matplotlib is not installed, so no plot; add it with: $PY -m pip install 'matplotlib>=3.8'"
fi
