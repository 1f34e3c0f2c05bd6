#!/usr/bin/env bash
# Sets up the environment (the module, numpy and pandas in .venv), then runs the benchmark;
# arguments go to bench/run.py (see its --help).
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/venv.sh
make_venv numpy pandas
install_lumdex
"$PY" bench/run.py "$@"
