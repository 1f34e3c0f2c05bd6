#!/usr/bin/env bash
# Cross-builds the core library (the platform layer, the reader and the failure layer) for
# Windows with Debian's mingw-w64, warnings as errors, and prints the library's path.
#   bash tools/build_windows_core.sh ARCH [BUILD_DIR [CMAKE ARGS ...]]
# ARCH is x86_64 or i686; BUILD_DIR defaults to build/windows-ARCH. A build of your own gets the
# same compilers and flags from the toolchain file: -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-ARCH.cmake.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/windows.sh
arch=${1:?usage: build_windows_core.sh x86_64|i686 [BUILD_DIR [CMAKE ARGS ...]]}
build=${2:-build/windows-$arch}
shift $(($# < 2 ? $# : 2))
build_windows "$arch" "$build" "$@" >/dev/null
echo "$PWD/$build/liblumdex_core.a"
