#!/usr/bin/env bash
# Builds the project for each interpreter besides tools/test.sh's 3.13 and runs the suite on it:
#   bash tools/test_pythons.sh [VERSION[:smoke]...] [-- PYTEST-ARGUMENT...]
# VERSION is 3.13t, 3.14t, 3.14 or 3.15 (default: all four, each the whole suite); with ":smoke"
# only the smoke tests run there. 3.14t is passed over, saying so, where its sources cannot be
# had. The interpreters come from tools/pythons.sh's cache;
# 3.14 and 3.15 run in its sid chroot. Each has its own virtual environment (.venv-VERSION) and
# build folder. Every interpreter is run even when one before it fails; the run fails if any did.
set -uo pipefail
cd "$(dirname "$0")/.."
. tools/venv.sh

# One interpreter, here or inside the chroot: --inside BASE-PYTHON VENV MODE [PYTEST-ARGUMENT...]
if [ "${1:-}" = --inside ]; then
    set -e
    base=$2 venv=$3 mode=$4
    shift 4
    [ -x "$venv/bin/python" ] || "$base" -m venv "$venv"
    PY=$PWD/$venv/bin/python
    pip_install() { "$PY" -m pip install -q --disable-pip-version-check "$@"; }
    pip_install --upgrade pip
    # The newest release of a package may have no wheel for this interpreter where an older one
    # has (hypothesis on 3.13t): take that rather than build it.
    pip_install --prefer-binary "scikit-build-core>=0.10" "cmake>=3.24" ninja "pytest>=8" "hypothesis>=6"
    if [ "$mode" = smoke ]; then
        wanted=("${smoke_requirements[@]}")
        marker=(-m smoke)
    else
        wanted=("${suite_requirements[@]}")
        marker=()
    fi
    # A package with no wheel for this interpreter is left out, and the tests that need it skip
    # (saying so) rather than wait for it to build from source.
    for requirement in "${wanted[@]}"; do
        pip_install --prefer-binary --only-binary=:all: "$requirement" 2>/dev/null ||
            echo "note: no wheel of $requirement for $("$PY" -c 'import sys; print(sys.version.split()[0] + ("t" if not sys._is_gil_enabled() else ""))'); the tests that need it skip"
    done
    LUMDEX_WERROR=ON install_lumdex
    exec "$PY" -m pytest -q -p no:cacheprovider "${marker[@]}" "$@"
fi

. tools/pythons.sh
versions=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
    versions+=("$1")
    shift
done
[ "${1:-}" = -- ] && shift
[ ${#versions[@]} -gt 0 ] || versions=(3.13t 3.14t 3.14 3.15)

status=0
summary=()
for item in "${versions[@]}"; do
    version=${item%%:*}
    mode=suite
    [ "$item" != "$version" ] && mode=${item#*:}
    start=$SECONDS
    printf '\n== CPython %s: %s\n' "$version" "$( [ "$mode" = smoke ] && echo 'the smoke tests' || echo 'the whole suite')"
    case $version in
    3.13t | 3.14t)
        base=$(free_threaded_python "$version")
        case $? in
        0) bash tools/test_pythons.sh --inside "$base" ".venv-$version" "$mode" "$@" ;;
        2)
            summary+=("CPython $version: not built, its sources cannot be had here")
            continue
            ;;
        *) false ;;
        esac
        ;;
    3.14 | 3.15)
        in_sid bash tools/test_pythons.sh --inside "/usr/bin/python$version" ".venv-$version" "$mode" "$@"
        ;;
    *)
        echo "error: no interpreter $version here (3.13t, 3.14t, 3.14 or 3.15)" >&2
        false
        ;;
    esac
    result=$?
    [ $result -eq 0 ] || status=1
    summary+=("CPython $version ($mode): $( [ $result -eq 0 ] && echo passed || echo FAILED) in $((SECONDS - start)) s")
done
printf '\n'
printf '%s\n' "${summary[@]}"
exit $status
