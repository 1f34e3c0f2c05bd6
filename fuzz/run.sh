#!/usr/bin/env bash
# Builds the fuzz targets (clang, AddressSanitizer, UndefinedBehaviorSanitizer) and runs each
# for SECONDS, side by side, JOBS processes each; fails on any finding.
#   bash fuzz/run.sh [SECONDS] [JOBS]        (default 60 s, 1 process per target)
# Findings are written to build/fuzz/findings/; the grown corpus stays in fuzz/corpus-run/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
jobs=${2:-1}

# Debian's clang 19: the first with the builtin that libstdc++ 12's <source_location> needs.
clang_version=19
rt_dir=/usr/lib/llvm-$clang_version/lib/clang/$clang_version/lib/linux
if ! command -v clang++-$clang_version >/dev/null || [ ! -e "$rt_dir/libclang_rt.fuzzer-x86_64.a" ]; then
    echo "fuzz: installing clang-$clang_version and libclang-rt-$clang_version-dev" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y -qq clang-$clang_version libclang-rt-$clang_version-dev >/dev/null 2>&1 ||
        { apt-get update -qq && apt-get install -y -qq clang-$clang_version libclang-rt-$clang_version-dev >/dev/null; }
fi

. tools/venv.sh
if [ ! -x .venv/bin/cmake ]; then
    make_venv
fi
PY=$PWD/.venv/bin/python
export PATH=$PWD/.venv/bin:$PATH

build=build/fuzz
cmake -S . -B $build -G Ninja -DCMAKE_CXX_COMPILER=clang++-$clang_version \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMDEX_PYTHON_MODULE=OFF -DLUMDEX_FUZZ=ON \
    -DLUMDEX_SANITIZE=ON -DLUMDEX_WERROR=ON >/dev/null
cmake --build $build

rm -rf $build/seeds $build/logs $build/findings
"$PY" fuzz/make_corpus.py $build/seeds >/dev/null
mkdir -p $build/findings $build/logs

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

pids=()
targets=(fuzz_read_plot_file fuzz_line_reader fuzz_plot_reader)
for target in "${targets[@]}"; do
    corpus=fuzz/corpus-run/$target
    mkdir -p "$corpus"
    fork=()
    if [ "$jobs" -gt 1 ]; then
        fork=(-fork="$jobs" -ignore_crashes=0)
    fi
    ./$build/fuzz/$target "${fork[@]}" -max_total_time="$seconds" -max_len=16384 \
        -timeout=10 -rss_limit_mb=2048 -dict=fuzz/plot.dict -print_final_stats=1 \
        -artifact_prefix=$build/findings/$target- "$corpus" $build/seeds/$target \
        >$build/logs/$target.log 2>&1 &
    pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
    target=${targets[$i]}
    if wait "${pids[$i]}"; then result=ok; else result="FAILED (exit $?)"; status=1; fi
    # The last status line, "#RUNS ..." in either mode, counts the executions.
    runs=$(grep -E '^#[0-9]+' $build/logs/$target.log | tail -1 | grep -oE '^#[0-9]+' | tr -d '#' || true)
    echo "fuzz: $target: ${runs:-?} executions in ${seconds} s x $jobs, $(ls "fuzz/corpus-run/$target" | wc -l) corpus inputs: $result"
    if [ "$result" != ok ]; then
        tail -40 $build/logs/$target.log
    fi
done
findings=$(find $build/findings -type f | wc -l)
echo "fuzz: $findings findings"
[ "$findings" -eq 0 ] || status=1
exit $status
