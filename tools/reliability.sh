#!/usr/bin/env bash
# The reliability checks that CI runs after the test suite (tools/test.sh), each bounded so
# that all of them stay within about ten minutes on two cores:
#   tidy       clang-tidy 19 over src/ and, as mingw-w64 builds it, src/platform/windows/, with
#              the checks of .clang-tidy, any finding an error
#   numbers    the native checks (tests/native/, by ctest): the text and number rules, the layout
#              lines and the POSIX platform layer
#   sanitize   the test suite but its integration tests against an ASan+UBSan build of the module
#   tsan       the tests of reads in threads against a ThreadSanitizer build of lumdex_arrays
#   memcheck   every kind of call under valgrind
#   capacity   the slow leak batch (the capacity failure reads 179 million lines per call)
#   fuzz       the three fuzz targets side by side
#   scalar     the test suite but its integration tests against a build without the vector ways
#              (LUMDEX_VECTOR=OFF)
#   zig        the toolchain of the Linux wheels (Zig's clang and libc++): the native checks built
#              with it, and the outcomes of the bundled samples and the fuzz corpus through its
#              module against the g++ module's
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
# The zig step's number check: a fiftieth of the patterns, every 971st pair (about 13 s on 2
# cores); its other checks run whole.
ZIG_ROUNDTRIP_STRIDE=${LUMDEX_ZIG_ROUNDTRIP_STRIDE:-50}
ZIG_MIDPOINT_STRIDE=${LUMDEX_ZIG_MIDPOINT_STRIDE:-971}

apt_install() {
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y -qq "$@" >/dev/null 2>&1 || { apt-get update -qq && apt-get install -y -qq "$@" >/dev/null; }
}

step_tidy() {
    command -v run-clang-tidy-19 >/dev/null || apt_install clang-tidy-19 || return 1
    # Only the compile commands are needed, not a build.
    cmake -S . -B build/tidy -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
        -DPython_EXECUTABLE="$PY" >/dev/null &&
        run-clang-tidy-19 -p build/tidy -quiet -j "$(nproc)" "$PWD/src/" || return 1
    # The Windows layer, as the mingw-w64 build compiles it, with clang told that target.
    . tools/windows.sh
    need_mingw x86_64 || return 1
    cmake -S . -B build/tidy-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-x86_64.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DLUMDEX_PYTHON_MODULE=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
        >/dev/null || return 1
    # A GCC-only flag that clang's driver refuses.
    sed -i 's/ -fno-keep-inline-dllexport//' build/tidy-windows/compile_commands.json
    run-clang-tidy-19 -p build/tidy-windows -quiet -j "$(nproc)" \
        -extra-arg=--target=x86_64-w64-mingw32 "$PWD/src/platform/windows/"
}

# The micro-benchmark is only built here, so that a change that breaks it shows in CI.
step_numbers() {
    dpkg -s libgmp-dev >/dev/null 2>&1 || apt_install libgmp-dev || return 1
    cmake -S . -B build/native -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMDEX_PYTHON_MODULE=OFF \
        -DLUMDEX_NATIVE_CHECKS=ON -DLUMDEX_BENCH=ON -DLUMDEX_VECTOR=ON -DLUMDEX_WERROR=ON \
        -DLUMDEX_ROUNDTRIP_STRIDE="$ROUNDTRIP_STRIDE" -DLUMDEX_MIDPOINT_STRIDE="$MIDPOINT_STRIDE" \
        >/dev/null &&
        cmake --build build/native >/dev/null &&
        ctest --test-dir build/native --output-on-failure
}

# The integration tests drive the same native code as the suite does; they run there once.
step_sanitize() { bash tools/sanitize.sh -m "not integration"; }

step_tsan() { bash tools/sanitize_threads.sh; }

step_memcheck() {
    command -v valgrind >/dev/null || apt_install valgrind || return 1
    "$PY" tools/memcheck.py 10
}

step_capacity() { LUMDEX_SLOW=1 "$PY" -m pytest -q tests/lumdex/test_leaks.py -k capacity; }

step_fuzz() { bash fuzz/run.sh "$FUZZ_SECONDS" 1; }

# What a processor without AVX2 runs, on any machine: the module built without the vector ways,
# in a site directory of its own that PYTHONPATH puts first for the suite and every interpreter
# it starts; and the layout-line check, which must say that it skipped those ways.
step_scalar() {
    local site=$PWD/build/scalar-site
    rm -rf "$site"
    LUMDEX_WERROR=ON install_lumdex --target "$site" -C build-dir=build/scalar \
        -C cmake.define.LUMDEX_VECTOR=OFF || return 1
    local module=("$site"/lumdex*.so)
    [ -f "${module[0]}" ] || { echo "scalar: no module in $site"; return 1; }
    if objdump -d "${module[0]}" | grep -q ymm; then
        echo "scalar: ${module[0]} holds vector code"
        return 1
    fi
    (
        export PYTHONPATH="$site${PYTHONPATH:+:$PYTHONPATH}"
        "$PY" - "$site" <<'EOF' || exit 1
import os, subprocess, sys
import lumdex
child = subprocess.run([sys.executable, "-c", "import lumdex; print(lumdex.__file__)"],
                       capture_output=True, text=True, check=True, env=dict(os.environ))
for where in (lumdex.__file__, child.stdout.strip()):
    if not where.startswith(sys.argv[1] + "/"):
        sys.exit(f"scalar: {where} imported, not the build in {sys.argv[1]}")
EOF
        "$PY" -m pytest -q -m "not integration"
    ) || return 1
    dpkg -s libgmp-dev >/dev/null 2>&1 || apt_install libgmp-dev || return 1
    cmake -S . -B build/native-scalar -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DLUMDEX_PYTHON_MODULE=OFF -DLUMDEX_NATIVE_CHECKS=ON -DLUMDEX_VECTOR=OFF \
        -DLUMDEX_WERROR=ON >/dev/null &&
        cmake --build build/native-scalar --target check_layout_line >/dev/null || return 1
    local said
    said=$(build/native-scalar/tests/native/check_layout_line --allow-scalar-only) || {
        echo "$said"
        return 1
    }
    echo "$said"
    [ "$(grep -c 'skipped, as --allow-scalar-only allows' <<<"$said")" -eq 2 ] ||
        { echo "scalar: the check did not say it skipped widths 12 and 15"; return 1; }
}

# The wheels' toolchain has another compiler and C++ library (libc++, whose from_chars settles
# the hard numbers): the same native checks, and the same outcomes as the g++ build, value bits,
# messages, standard output and reports. The one difference allowed is a report's column: each
# compiler puts a call elsewhere on its line (g++ at the opening parenthesis, clang at the start
# of the callee); the lines must agree.
step_zig() {
    use_zig || return 1
    dpkg -s libgmp-dev >/dev/null 2>&1 || apt_install libgmp-dev || return 1
    # gmp.h alone: its folder holds the system C library's own headers, which Zig's must not meet.
    local gmp=build/native-zig-gmp
    mkdir -p "$gmp" && cp "$(dpkg -L libgmp-dev | grep '/gmp\.h$' | head -n 1)" "$gmp/" || return 1
    cmake -S . -B build/native-zig -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/zig-linux-gnu-2.28.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DLUMDEX_PYTHON_MODULE=OFF -DLUMDEX_NATIVE_CHECKS=ON \
        -DLUMDEX_WERROR=ON -DGMP_INCLUDE_DIR="$PWD/$gmp" \
        -DGMP_LIBRARY="$(dpkg -L libgmp-dev | grep '/libgmp\.so$' | head -n 1)" \
        -DLUMDEX_ROUNDTRIP_STRIDE="$ZIG_ROUNDTRIP_STRIDE" -DLUMDEX_MIDPOINT_STRIDE="$ZIG_MIDPOINT_STRIDE" \
        >/dev/null &&
        cmake --build build/native-zig >/dev/null &&
        ctest --test-dir build/native-zig --output-on-failure || return 1

    local site=$PWD/build/zig-site work=build/zig-corpus status=0 name
    rm -rf "$site" "$work"
    CMAKE_TOOLCHAIN_FILE=$PWD/cmake/zig-linux-gnu-2.28.cmake LUMDEX_WERROR=ON \
        install_lumdex --target "$site" -C build-dir=build/zig-module || return 1
    # The g++ module is the one tools/test.sh installed; made here when this step runs alone.
    "$PY" -c 'import lumdex' 2>/dev/null || LUMDEX_WERROR=ON install_lumdex || return 1
    "$PY" fuzz/make_corpus.py "$work/inputs" >/dev/null &&
        "$PY" tools/windows/corpus_outcomes.py samples examples/data "$work/inputs/samples" || return 1
    for name in samples fuzz_read_plot_file; do
        "$PY" tools/windows/corpus_outcomes.py read "$work/inputs/$name" "$work/$name.gxx" \
            "$work/$name.gxx.json" >"$work/$name.gxx.out" 2>"$work/$name.gxx.err" </dev/null
        PYTHONPATH=$site "$PY" tools/windows/corpus_outcomes.py read "$work/inputs/$name" \
            "$work/$name.zig" "$work/$name.zig.json" >"$work/$name.zig.out" 2>"$work/$name.zig.err" </dev/null
        printf '%s: ' "$name"
        "$PY" tools/windows/corpus_outcomes.py compare "$work/$name.gxx.json" "$work/$name.zig.json" ||
            status=1
        if cmp -s "$work/$name.gxx.out" "$work/$name.zig.out" &&
            cmp -s <(zig_comparable "$work/$name.gxx.err") <(zig_comparable "$work/$name.zig.err"); then
            echo "$name: standard output and reports the same ($(grep -c panicked "$work/$name.zig.err") reports)"
        else
            echo "$name: standard output or reports differ: see $work/$name.{gxx,zig}.{out,err}"
            status=1
        fi
    done
    # The module imported was Zig's build, not the g++ one.
    PYTHONPATH=$site "$PY" -c 'import lumdex, sys; sys.exit(not lumdex.__file__.startswith(sys.argv[1] + "/"))' \
        "$site" || { echo "zig: the build in $site was not the one imported"; return 1; }
    return $status
}

# A report as both builds must write it: the thread's id and the column aside.
zig_comparable() {
    sed -E "s/^thread '<unnamed>' \([0-9]+\) panicked at ([^:]+):([0-9]+):[0-9]+:$/thread '<unnamed>' (id) panicked at \1:\2:(column):/" "$1"
}

export PATH=$PWD/.venv/bin:$PATH
steps=("$@")
[ ${#steps[@]} -gt 0 ] || steps=(tidy numbers sanitize tsan memcheck capacity fuzz scalar zig)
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
