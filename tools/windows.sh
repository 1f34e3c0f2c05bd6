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

# wine_own_prefix: $WINEPREFIX is this shell's alone until it exits. Another run that shares
# the prefix waits here for the lock on a file beside it, so that no run stops the server under
# another's programs; at exit the server is stopped and waited for before the lock goes. The
# server gets no copy of the lock (wine_boot): a run killed outright leaves its server behind,
# which the next run takes over, and the lock goes with the run's own programs.
wine_own_prefix() {
    mkdir -p "$WINEPREFIX"
    exec {wine_lock}>>"$WINEPREFIX.lock"
    if ! flock -n "$wine_lock"; then
        echo "waiting for the other run in $WINEPREFIX to end" >&2
        flock "$wine_lock"
    fi
    trap '/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
        /usr/lib/wine/wineserver -w >/dev/null 2>&1 || true' EXIT
}

# wine_session CACHE: this shell's programs run in the prefix CACHE/wine64, made once, which
# it owns (wine_own_prefix); its server, started by wine_boot, is stopped when the shell exits.
wine_session() {
    export WINEPREFIX=$1/wine64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    unset PYTHONPATH PYTHONHOME PYTHONSTARTUP
    wine_own_prefix
}

# wine_boot: starts the prefix's server, kept for the session's many processes, and boots the
# prefix (made on the first run). The server and the services it starts get no stream of ours
# to hold open, nor the prefix's lock (closed in this subshell only); give this no stream
# either (run it with its streams redirected).
wine_boot() (
    [ -z "${wine_lock:-}" ] || exec {wine_lock}>&-
    /usr/lib/wine/wineserver -p || true # 2: this prefix's server is running already
    if [ -f "$WINEPREFIX/system.reg" ]; then "$WINE64" wineboot; else "$WINE64" wineboot --init; fi
)

# win PROGRAM ARGS...: a Windows program under wine64. Windows' CPython dies at start when a
# standard stream is a regular file: it gets pipes.
win() { "$WINE64" "$@" </dev/null 2>&1 | cat; }

# win_install PYTHON WHEEL: installs the wheel into that Windows CPython. A Windows program
# whose server ends under it may exit with 0: the install must say it ran.
win_install() {
    local said
    said=$(win "$1" "$(winpath "$PWD/tools/windows/install_wheel.py")" "$(winpath "$2")") ||
        { echo "$said"; return 1; }
    echo "$said"
    case $said in
        *"installed $(basename "$2") into"*) ;;
        *) echo "error: $(basename "$2") was not installed" >&2; return 1 ;;
    esac
}

# winpath PATH: a Linux path as Windows programs under Wine see it.
winpath() { printf 'Z:%s' "${1//\//\\}"; }
