#!/usr/bin/env bash
# Installs what the tests need, builds the module with warnings as errors, runs the whole suite.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/venv.sh
make_venv "${suite_requirements[@]}"
LUMDEX_WERROR=ON install_lumdex_with_probe
"$PY" -m pytest -q "$@"
