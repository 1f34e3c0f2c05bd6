#!/usr/bin/env bash
# The reliability checks that CI runs after the test suite (tools/test.sh), each bounded so
# that all of them stay within about ten minutes on two cores:
#   tidy       clang-tidy 19 over src/, with the checks of .clang-tidy, any finding an error
#   numbers    the native checks of the text and number rules (tests/native/)
#   sanitize   the whole test suite against an ASan+UBSan build of the module
#   memcheck   every kind of call under valgrind
#   capacity   the slow leak batch (the capacity failure reads 179 million lines per call)
#   fuzz       both fuzz targets side by side
# Every step runs even when one before it fails; the run fails if any did.
#   bash tools/reliability.sh [STEP...]          (default: all, in the order above)
set -uo pipefail
cd "$(dirname "$0")/.."
. tools/venv.sh
make_venv "pytest>=8" "hypothesis>=6" || exit 1

# A fifth of the 2^32 patterns and every 97th midpoint pair keep the number check near two
# minutes on two cores; the full sweeps are run by hand (README, Reliability).
ROUNDTRIP_STRIDE=${LUMDEX_ROUNDTRIP_STRIDE:-5}
MIDPOINT_STRIDE=${LUMDEX_MIDPOINT_STRIDE:-97}
FUZZ_SECONDS=${LUMDEX_FUZZ_SECONDS:-150}

apt_install() {
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y -qq "$@" >/dev/null 2>&1 || { apt-get update -qq && apt-get install -y -qq "$@" >/dev/null; }
}

step_tidy() {
    command -v run-clang-tidy-19 >/dev/null || apt_install clang-tidy-19 || return 1
    # Only the compile commands are needed, not a build.
    cmake -S . -B build/tidy -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
        -DPython_EXECUTABLE="$PY" >/dev/null &&
        run-clang-tidy-19 -p build/tidy -quiet -j "$(nproc)" "$PWD/src/"
}

step_numbers() {
    [ -e /usr/include/gmp.h ] || apt_install libgmp-dev || return 1
    cmake -S . -B build/native -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMDEX_PYTHON_MODULE=OFF \
        -DLUMDEX_NATIVE_CHECKS=ON -DLUMDEX_WERROR=ON >/dev/null &&
        cmake --build build/native >/dev/null &&
        build/native/tests/native/check_text &&
        build/native/tests/native/check_layout_line &&
        build/native/tests/native/check_numbers --roundtrip-stride "$ROUNDTRIP_STRIDE" \
            --midpoint-stride "$MIDPOINT_STRIDE"
}

step_sanitize() { bash tools/sanitize.sh; }

step_memcheck() {
    command -v valgrind >/dev/null || apt_install valgrind || return 1
    "$PY" tools/memcheck.py 10
}

step_capacity() { LUMDEX_SLOW=1 "$PY" -m pytest -q tests/test_leaks.py -k capacity; }

step_fuzz() { bash fuzz/run.sh "$FUZZ_SECONDS" 1; }

export PATH=$PWD/.venv/bin:$PATH
steps=("$@")
[ ${#steps[@]} -gt 0 ] || steps=(tidy numbers sanitize memcheck capacity fuzz)
passed=0
failed=0
summary=()
for name in "${steps[@]}"; do
    echo "== reliability: $name"
    started=$SECONDS
    if "step_$name"; then
        result=passed
        passed=$((passed + 1))
    else
        result=FAILED
        failed=$((failed + 1))
    fi
    summary+=("$name: $result in $((SECONDS - started)) s")
done
echo "== reliability summary (${SECONDS} s)"
printf '  %s\n' "${summary[@]}"
echo "reliability: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
