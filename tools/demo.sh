#!/usr/bin/env bash
# Sets up the environment, builds lumdex and reads the bundled sample plot files.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/venv.sh
make_venv
install_lumdex
"$PY" examples/show_samples.py "$@"
