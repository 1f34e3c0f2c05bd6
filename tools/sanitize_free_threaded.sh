#!/usr/bin/env bash
# Run by hand: both modules, built with ThreadSanitizer, in a free-threaded CPython 3.13t that is
# itself built with it, so that every access of the interpreter's code is seen too; any report
# fails the run.
#   bash tools/sanitize_free_threaded.sh [PYTEST ARGS]   (default: the free-threading tests)
# The interpreter is built once from trixie's sources (as tools/pythons.sh builds 3.13t) into
# LUMDEX_PYTHONS_CACHE, with CPython's own suppressions for its free-threaded build. Reports of
# every process, the tests' children too, go to build/tsan-ft-logs/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. tools/pythons.sh
. tools/sanitizer_reports.sh

prefix=$pythons_cache/cpython-3.13t-tsan
build_tsan_python() {
    [ -x "$prefix/bin/python3.13t" ] && return 0
    apt_install_missing $pythons_build_packages
    local work=$pythons_cache/work-tsan
    rm -rf "$work" "$prefix"
    mkdir -p "$work/src"
    source_apt trixie update >"$work/update.log" 2>&1
    (cd "$work" && source_apt trixie source --download-only python3.13) >"$work/source.log" 2>&1
    tar -xf "$(ls "$work"/python3.13_*.orig.tar.* | grep -v '\.asc$')" -C "$work/src" \
        --strip-components=1
    (cd "$work/src" && ./configure -q --disable-gil --with-thread-sanitizer --prefix="$prefix" \
        --with-ensurepip=install --disable-test-modules >"$work/configure.log" 2>&1 &&
        make -s -j "$(nproc)" >"$work/make.log" 2>&1 && make -s install >"$work/install.log" 2>&1) ||
        { tail -n 40 "$work"/*.log; rm -rf "$prefix"; return 1; }
    cp "$work/src/Tools/tsan/suppressions_free_threading.txt" "$prefix/tsan-suppressions.txt"
    rm -rf "$work"
}
echo "CPython 3.13t with ThreadSanitizer (once; kept in $pythons_cache)"
with_pythons_lock build_tsan_python

venv=$root/.venv-3.13t-tsan
logs=$root/build/tsan-ft-logs
site=$root/build/tsan-ft-site
build=$root/build/tsan-ft
export TSAN_OPTIONS="suppressions=$prefix/tsan-suppressions.txt"
[ -x "$venv/bin/python" ] || "$prefix/bin/python3.13t" -m venv "$venv"
PY=$venv/bin/python
"$PY" -m pip install -q --disable-pip-version-check --prefer-binary "cmake>=3.24" ninja "pytest>=8" \
    "hypothesis>=6" "numpy>=1.26"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMDEX_SANITIZE_THREAD=ON \
    -DLUMDEX_WERROR=ON -DPython_EXECUTABLE="$PY" -DCMAKE_MAKE_PROGRAM="$venv/bin/ninja" >/dev/null
cmake --build "$build" --target lumdex lumdex_arrays_native >/dev/null
rm -rf "$site" "$logs"
mkdir -p "$site/lumdex_arrays" "$logs"
cp python/lumdex_arrays/*.py python/lumdex_arrays/*.pyi python/lumdex_arrays/py.typed \
    "$build"/_native*.so "$site/lumdex_arrays/"
cp "$build"/lumdex*.so "$site/"
# The package asks its distribution for its version.
version=$("$PY" -c 'import tomllib; print(tomllib.load(open("pyproject.toml", "rb"))["project"]["version"])')
mkdir -p "$site/lumdex-$version.dist-info"
printf 'Metadata-Version: 2.1\nName: lumdex\nVersion: %s\n' "$version" >"$site/lumdex-$version.dist-info/METADATA"
# CPython's suppressions, and one of glibc's: a thread detached after it ended has its dynamic
# TLS (the modules' thread-local blocks among it) freed by the thread that detaches it, a
# hand-over that glibc orders and ThreadSanitizer's model of pthread_detach does not see.
suppressions=$root/build/tsan-ft-suppressions.txt
{ cat "$prefix/tsan-suppressions.txt"; echo "race:_dl_deallocate_tls"; } >"$suppressions"
export TSAN_OPTIONS="suppressions=$suppressions:log_path=$logs/tsan:second_deadlock_stack=1"
# In the environment's site-packages, so that an isolated child (-I) imports them too.
"$PY" -c 'import site; print(site.getsitepackages()[0])' |
    { read -r packages; echo "$site" >"$packages/lumdex-tsan.pth"; }
export PYTHONPATH="$root/tools"
"$PY" - "$site" <<'EOF'
import sys
import lumdex, lumdex_arrays._native as native
for module in (lumdex, native):
    if not module.__file__.startswith(sys.argv[1] + "/"):
        sys.exit(f"tsan: {module.__file__} imported, not the build in {sys.argv[1]}")
if sys._is_gil_enabled():
    sys.exit("tsan: the lock is on")
EOF
status=0
if [ $# -gt 0 ]; then
    "$PY" -m pytest -q -p no:cacheprovider "$@" || status=$?
else
    "$PY" -m pytest -q -p no:cacheprovider tests/lumdex/test_free_threading.py \
        tests/lumdex/test_threads.py tests/arrays/test_arrays_threads.py || status=$?
fi
show_reports "$logs" tsan || status=1
exit $status
