#!/usr/bin/env bash
# The tests of reads in threads against a ThreadSanitizer build of lumdex_arrays._native, in the
# interpreter as it is; any report fails the run.
#   bash tools/sanitize_threads.sh [PYTEST ARGS]     (default: the threaded tests)
# The interpreter is not instrumented: the runtime is preloaded (with libstdc++, as for the
# address sanitizer), and sees the module's own memory accesses and every lock and thread of
# the process, the interpreter lock among them, but no access of the interpreter's own code.
# Python's allocator is bypassed, so that memory it hands out again is seen as new. Reports of
# every process, the tests' children too, go to build/tsan-logs/.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/venv.sh
. tools/sanitizer_reports.sh
make_venv "pytest>=8" "hypothesis>=6"

build=$PWD/build/tsan
site=$PWD/build/tsan-site
logs=$PWD/build/tsan-logs
# Only the package's module: the threads are its alone.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMDEX_SANITIZE_THREAD=ON \
    -DLUMDEX_WERROR=ON -DPython_EXECUTABLE="$PY" -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja" \
    >/dev/null
cmake --build "$build" --target lumdex_arrays_native >/dev/null
rm -rf "$site" "$logs"
mkdir -p "$site/lumdex_arrays" "$logs"
cp python/lumdex_arrays/*.py python/lumdex_arrays/*.pyi python/lumdex_arrays/py.typed \
    "$build"/_native*.so "$site/lumdex_arrays/"

export LD_PRELOAD="$(g++ -print-file-name=libtsan.so) $(g++ -print-file-name=libstdc++.so.6)"
export PYTHONMALLOC=malloc
export TSAN_OPTIONS="log_path=$logs/tsan:second_deadlock_stack=1"
export PYTHONPATH="$site:$PWD/tools"
"$PY" - "$site" <<'EOF'
import sys
import lumdex_arrays._native as native
if not native.__file__.startswith(sys.argv[1] + "/"):
    sys.exit(f"tsan: {native.__file__} imported, not the build in {sys.argv[1]}")
EOF
status=0
if [ $# -gt 0 ]; then
    "$PY" -m pytest -q -p no:cacheprovider "$@" || status=$?
else
    # The planted faults of the small file with three lines a block are left to the suite
    # and the address sanitizer: the one with two lines a block gives the races the same reads.
    "$PY" -m pytest -q -p no:cacheprovider tests/arrays/test_arrays_threads.py \
        --deselect "tests/arrays/test_arrays_threads.py::test_a_failure_on_any_line_is_found_as_in_one_thread[11-False]" \
        "tests/arrays/test_arrays_lock.py::test_sigint_ends_the_read[threads]" \
        "tests/arrays/test_arrays_lock.py::test_sigint_from_another_thread_ends_the_read[4]" ||
        status=$?
fi
show_reports "$logs" tsan || status=1
exit $status
