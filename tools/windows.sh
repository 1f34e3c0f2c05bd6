# Sourced by the Windows scripts: installs the mingw-w64 cross compilers and Wine from Debian
# when they are missing, and cross-builds the project for Windows.

apt_install() {
    export DEBIAN_FRONTEND=noninteractive
    local try
    # Another apt may hold the lock for a while; try again after a pause.
    for try in 1 2 3 4 5; do
        if apt-get install -y -qq "$@" >/dev/null 2>&1; then
            return 0
        fi
        apt-get update -qq >/dev/null 2>&1 || true
        sleep 10
    done
    apt-get install -y -qq "$@"
}

# need_mingw x86_64|i686
need_mingw() {
    local package=g++-mingw-w64-${1/_/-}-posix
    command -v "$1-w64-mingw32-g++-posix" >/dev/null || apt_install "$package" mingw-w64-tools
}

# build_windows ARCH BUILD_DIR [CMAKE ARGS ...]: configures with the toolchain file of ARCH,
# warnings as errors and without the Python module, and builds everything configured.
build_windows() {
    local arch=$1 build=$2
    shift 2
    case $arch in
        x86_64 | i686) ;;
        *) echo "error: ARCH is x86_64 or i686, not '$arch'" >&2; return 2 ;;
    esac
    need_mingw "$arch" || return 1
    cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-$arch.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DLUMDEX_PYTHON_MODULE=OFF -DLUMDEX_WERROR=ON "$@" >/dev/null &&
        cmake --build "$build" -j "$(nproc)"
}
