#!/usr/bin/env bash
# Installs what the tests need, builds the module with warnings as errors, runs the whole suite.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/venv.sh
make_venv "pytest>=8" "hypothesis>=6" "clang-format==18.1.8"
LUMDEX_WERROR=ON install_lumdex
"$PY" -m pytest -q "$@"
