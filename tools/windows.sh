# Sourced by the Windows scripts: installs the mingw-w64 cross compilers and Wine from Debian
# when they are missing, cross-builds the project for Windows, and runs Windows programs under
# wine64 in a prefix of the project's own.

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

WINE64=/usr/lib/wine/wine64

need_wine() {
    [ -x "$WINE64" ] || apt_install --no-install-recommends wine wine64
}

# wine_session CACHE: this shell's programs run in the prefix CACHE/wine64, made once; its
# server, started by wine_boot, is stopped when the shell exits.
wine_session() {
    export WINEPREFIX=$1/wine64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    unset PYTHONPATH PYTHONHOME PYTHONSTARTUP
    trap '/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true' EXIT
    mkdir -p "$WINEPREFIX"
}

# wine_boot: starts the prefix's server, kept for the session's many processes, and boots the
# prefix (made on the first run). The server and the services it starts get no stream of ours
# to hold open; give this none either (run it with its streams redirected).
wine_boot() {
    /usr/lib/wine/wineserver -p || true # 2: this prefix's server is running already
    if [ -f "$WINEPREFIX/system.reg" ]; then "$WINE64" wineboot; else "$WINE64" wineboot --init; fi
}

# win PROGRAM ARGS...: a Windows program under wine64. Windows' CPython dies at start when a
# standard stream is a regular file: it gets pipes.
win() { "$WINE64" "$@" </dev/null 2>&1 | cat; }

# winpath PATH: a Linux path as Windows programs under Wine see it.
winpath() { printf 'Z:%s' "${1//\//\\}"; }
