#!/usr/bin/env bash
# Builds lumdex for Windows and tests it there, under Wine, in one command:
#   bash tools/test_windows.sh [PYTEST ARGS]
# 1. installs what it needs: mingw-w64 and Wine (Debian), the project's .venv (tools/venv.sh),
#    the official Windows CPython 3.13 for amd64 with the suite's tools (tools/windows/cpython.py,
#    every download pinned by its hash);
# 2. builds the amd64 module with the native checks and the wheel
#    dist/lumdex-VERSION-cp313-cp313-win_amd64.whl (tools/build_windows_wheel.py), and installs
#    the wheel into the Windows CPython;
# 3. runs the suite there under wine64 (the tests that need POSIX skip themselves) and, while it
#    runs, the native checks, the Linux build, the i686 module (linked and checked, not run: there
#    is no 32-bit CPython here) and the fuzz corpus through the Linux and the Windows module,
#    whose outcomes must agree.
# Downloads and the Wine prefix stay in LUMDEX_WINDOWS_CACHE (default ~/.cache/lumdex-windows).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. tools/windows.sh
. tools/venv.sh

cache=${LUMDEX_WINDOWS_CACHE:-$HOME/.cache/lumdex-windows}
work=$root/build/windows-test
wine=$WINE64
mkdir -p "$cache" "$work"

step() { printf '\n== %s (%ds)\n' "$1" "$SECONDS"; }
# capture OUT ERR COMMAND ...: the command's standard output and error, each through a pipe.
capture() {
    "$PY" -c 'import subprocess, sys
done = subprocess.run(sys.argv[3:], stdin=subprocess.DEVNULL, capture_output=True)
open(sys.argv[1], "wb").write(done.stdout)
open(sys.argv[2], "wb").write(done.stderr)
sys.exit(done.returncode)' "$@"
}

step "installing"
need_mingw x86_64
need_mingw i686
need_wine
command -v script >/dev/null || apt_install bsdutils

# A second run that shares the cache waits here until this one ends (wine_session), one from
# this checkout too: the prefix, and the build and folders below, are this run's alone.
wine_session "$cache"
rm -rf "$work/tmp" "$work/corpus"
wine_boot </dev/null >"$work/wineboot.log" 2>&1 &
wineboot_job=$!

make_venv "pytest>=8" "hypothesis>=6"
python_dir=$work/cpython
"$PY" tools/windows/cpython.py "$cache" "$python_dir"
winpython=$python_dir/python.exe

step "building for Windows (amd64)"
"$PY" tools/build_windows_wheel.py --python-def "$python_dir/python313.def" --native-checks
version=$("$PY" -c 'import tomllib; print(tomllib.load(open("pyproject.toml", "rb"))["project"]["version"])')
wheel=dist/lumdex-$version-cp313-cp313-win_amd64.whl

wait "$wineboot_job" || { echo "wineboot failed ($?):"; cat "$work/wineboot.log"; exit 1; }
step "installing the wheel into the Windows CPython"
win_install "$winpython" "$root/$wheel"

# The suite waits on Wine far more than it computes: the rest runs beside it.
step "the suite in the Windows CPython under wine64: started"
win "$winpython" -m pytest -p no:cacheprovider -q -rs --basetemp="$(winpath "$work/tmp")" "$@" \
    >"$work/pytest.log" &
suite_job=$!

status=0
step "native checks under wine64"
checks=$root/build/windows-python-x86_64/tests/native
for check in "$checks"/check_*.exe; do
    name=$(basename "$check" .exe)
    # On a terminal of its own, so that Wine gives the check a console to write to.
    if script -qfec "$wine $check >$work/$name.log 2>&1" /dev/null </dev/null >/dev/null 2>&1; then
        echo "$name: $(tail -n 1 "$work/$name.log")"
    else
        cat "$work/$name.log"
        echo "$name FAILED"
        status=1
    fi
done

step "building for Linux"
LUMDEX_WERROR=ON install_lumdex

step "building for Windows (i686: linked and checked, not loaded)"
"$PY" tools/build_windows_wheel.py --python-def "$python_dir/python313.def" --arch i686

# The module's own lines: the count failure's on standard output, the reports on standard
# error, the same but for each thread's id.
normalise() { sed -E "s/^thread '<unnamed>' \([0-9]+\)/thread '<unnamed>' (id)/" "$1"; }
# compare_builds NAME INPUTS: the same outcomes, lines and reports from both modules.
compare_builds() {
    local name=$1 inputs=$2 out=$work/corpus/$1
    capture "$out.linux.out" "$out.linux.err" "$PY" tools/windows/corpus_outcomes.py read \
        "$inputs" "$out.linux" "$out.linux.json"
    capture "$out.windows.out" "$out.windows.err" "$wine" "$winpython" \
        "$(winpath "$root/tools/windows/corpus_outcomes.py")" read \
        "$(winpath "$inputs")" "$(winpath "$out.windows")" "$(winpath "$out.windows.json")"
    printf '%s: ' "$name"
    "$PY" tools/windows/corpus_outcomes.py compare "$out.linux.json" "$out.windows.json" || status=1
    if cmp -s "$out.linux.out" "$out.windows.out" &&
        cmp -s <(normalise "$out.linux.err") <(normalise "$out.windows.err"); then
        echo "$name: standard output and reports the same ($(grep -c panicked "$out.linux.err") reports)"
    else
        echo "$name: standard output or reports differ: see $out.{linux,windows}.{out,err}"
        status=1
    fi
}

step "the bundled samples and the fuzz corpus, Linux against Windows"
"$PY" fuzz/make_corpus.py "$work/corpus" >/dev/null
"$PY" tools/windows/corpus_outcomes.py samples examples/data "$work/corpus/samples"
compare_builds samples "$work/corpus/samples"
compare_builds fuzz-corpus "$work/corpus/fuzz_read_plot_file"

step "the suite in the Windows CPython under wine64"
wait "$suite_job" || status=1
tr -d "\r" <"$work/pytest.log" | grep -v "^[.sxFE]*\( *\[ *[0-9]*%\]\)\?$" || true
# A suite that Wine cuts short may exit with 0, before pytest's last line.
if ! tr -d "\r" <"$work/pytest.log" | tail -n 1 | grep -qE " in [0-9.]+s( \([0-9:]+\))?$"; then
    echo "the suite ended before its summary"
    status=1
fi

step "done"
[ "$status" = 0 ] && echo "Windows: all passed" || echo "Windows: FAILED"
exit "$status"
