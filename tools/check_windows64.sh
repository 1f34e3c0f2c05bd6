#!/usr/bin/env bash
# Cross-builds the native checks for 64-bit Windows and runs them under Wine: the text rules,
# the layout lines (the vector ways need AVX2, which Wine passes through) and the platform
# layer. Not part of CI; run by hand after changing src/platform/windows/.
#   bash tools/check_windows64.sh
# WINEPREFIX defaults to ~/.cache/lumdex/wine64, made on the first run.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/windows.sh
command -v /usr/lib/wine/wine64 >/dev/null || apt_install wine wine64
build=build/windows-x86_64
build_windows x86_64 "$build" -DLUMDEX_NATIVE_CHECKS=ON >/dev/null

export WINEPREFIX=${WINEPREFIX:-$HOME/.cache/lumdex/wine64} WINEDEBUG=-all
wine=/usr/lib/wine/wine64
# The prefix is this run's alone; one server for all the checks, stopped when we are done.
wine_own_prefix
wine_boot </dev/null >/dev/null 2>&1

status=0
for check in check_text check_layout_line check_platform; do
    echo "== $check"
    # On a terminal of its own (script), so that Wine gives the check a console to write to.
    log=$(mktemp)
    if script -qfec "$wine $build/tests/native/$check.exe >$log 2>&1" /dev/null </dev/null >/dev/null 2>&1; then
        cat "$log"
    else
        cat "$log"
        echo "$check FAILED"
        status=1
    fi
    rm -f "$log"
done
exit $status
