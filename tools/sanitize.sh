#!/usr/bin/env bash
# The whole test suite against a build of the module with AddressSanitizer and
# UndefinedBehaviorSanitizer; any report of either, or of LeakSanitizer, fails the run.
#   bash tools/sanitize.sh [PYTEST ARGS]
# The interpreter is not instrumented, so the sanitizer's runtime is preloaded (with libstdc++,
# whose exception machinery it must find at start) and Python's own allocator is bypassed, so
# that every object is a malloc block the sanitizer sees. Reports of every process, the test
# subprocesses included, go to build/sanitizer-logs/.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/venv.sh
. tools/sanitizer_reports.sh
make_venv "pytest>=8" "hypothesis>=6"

site=$PWD/build/asan-site
logs=$PWD/build/sanitizer-logs
rm -rf "$site"
# -O2 -g: line numbers in reports; at -O3 g++ 12 gives a false -Wrestrict warning.
LUMDEX_SANITIZE=ON LUMDEX_WERROR=ON install_lumdex --target "$site" -C build-dir=build/asan \
    -C cmake.build-type=RelWithDebInfo

export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so.6)"
export PYTHONMALLOC=malloc
# Leaks are checked while the interpreter is whole (tools/pytest_sanitizer_run.py, and the leak
# workload after its calls), not at exit, where it drops much memory on purpose.
export ASAN_OPTIONS="detect_leaks=1:leak_check_at_exit=0:check_initialization_order=1:strict_string_checks=1:log_path=$logs/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$logs/ubsan"
export PYTHONPATH="$site:$PWD/tools"
export LUMDEX_SANITIZED_SITE=$site

run_suite() {
    rm -rf "$logs"
    mkdir -p "$logs"
    status=0
    "$PY" -m pytest -q -p pytest_sanitizer_run "$@" || status=$?
    reports=$(find "$logs" -type f | wc -l)
}

# The leak checker's own thread has been seen to crash, rarely, while stopping a process to
# scan it; that says nothing about the module but leaves the check undone, so the suite runs
# once more when that is all there is.
tracer_crash_only() {
    [ "$reports" -gt 0 ] && ! grep -qE 'ERROR: AddressSanitizer|runtime error|leak of' "$logs"/* &&
        grep -q 'LeakSanitizer has encountered a fatal error' "$logs"/*
}

run_suite "$@"
if tracer_crash_only; then
    echo "sanitize: the leak checker crashed while scanning; running the suite again"
    run_suite "$@"
fi
show_reports "$logs" sanitize || status=1
exit $status
