# Sourced by tools/test_pythons.sh: the interpreters besides the 3.13 of tools/venv.sh, each
# made once from Debian's archive and kept in LUMDEX_PYTHONS_CACHE (default
# ~/.cache/lumdex-pythons) under one lock, so that two runs at once neither build twice nor see
# a half-made interpreter:
#   3.13t      free-threaded, built (--disable-gil) from the upstream sources in trixie's
#              python3.13 source package
#   3.14t      the same from sid's python3.14 source package, where the archive has it
#   3.14 3.15  sid's binary packages, in a chroot made by mmdebstrap
# apt checks every download against the signed Release files with Debian's keyring. sid's
# Release files carry a Valid-Until date that a mirror frozen in time outlives, so for sid that
# one date is not checked; the signatures and every hash still are.

pythons_cache=${LUMDEX_PYTHONS_CACHE:-$HOME/.cache/lumdex-pythons}
pythons_keys="/usr/share/keyrings/debian-archive-trixie-automatic.gpg /usr/share/keyrings/debian-archive-trixie-stable.gpg"
pythons_mirror=${LUMDEX_DEBIAN_MIRROR:-http://deb.debian.org/debian}
# What the chroot needs to build the project and run its tests.
pythons_sid_packages=python3.14,python3.14-dev,python3.14-venv,python3.15,python3.15-dev,python3.15-venv,g++,ca-certificates

# What CPython's build needs from Debian for the modules pip and the suite use (ssl, zlib,
# ctypes, bz2, lzma, sqlite3, readline, uuid, dbm, curses, expat).
pythons_build_packages="libssl-dev zlib1g-dev libffi-dev libbz2-dev liblzma-dev libsqlite3-dev
    libreadline-dev uuid-dev libgdbm-dev libncurses-dev libexpat1-dev"

apt_install_missing() {
    local missing=() package
    for package in "$@"; do
        dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y -qq "${missing[@]}" >/dev/null 2>&1 ||
        { apt-get update -qq && apt-get install -y -qq "${missing[@]}" >/dev/null; }
}

# Runs "$@" holding the cache's lock.
with_pythons_lock() {
    mkdir -p "$pythons_cache"
    (
        flock 9
        "$@"
    ) 9>"$pythons_cache/lock"
}

# apt-get over a private list of deb-src lines for SUITE, with its own state in the cache.
source_apt() {
    local suite=$1
    shift
    local dir=$pythons_cache/apt-$suite
    local check=()
    [ "$suite" = sid ] && check=(-o 'Acquire::Check-Valid-Until=false')
    mkdir -p "$dir/parts" "$dir/lists/partial" "$dir/cache/archives/partial"
    cat >"$dir/parts/$suite.sources" <<EOF
Types: deb-src
URIs: $pythons_mirror
Suites: $suite
Components: main
Signed-By: $pythons_keys
EOF
    apt-get -q -o Dir::Etc::sourcelist=- -o Dir::Etc::sourceparts="$dir/parts" \
        -o Dir::State::Lists="$dir/lists" -o Dir::Cache="$dir/cache" "${check[@]}" "$@"
}

# Builds a free-threaded CPython from SUITE's source package PACKAGE into the cache; prints
# nothing, leaves the prefix with bin/pythonX.Yt, or fails.
build_free_threaded() {
    local suite=$1 package=$2 prefix=$3 version=$4
    local work=$pythons_cache/work-$package
    # Another run may have built it while this one waited for the lock.
    [ -x "$prefix/bin/python$version" ] && return 0
    apt_install_missing $pythons_build_packages || return 1
    rm -rf "$work" "$prefix"
    mkdir -p "$work"
    source_apt "$suite" update >"$work/update.log" 2>&1 || { cat "$work/update.log"; return 1; }
    # apt checks each file's hash against the signed Sources index.
    # Status 2: the archive lists the sources but does not serve them (sid's python3.14 here).
    (cd "$work" && source_apt "$suite" source --download-only "$package") >"$work/source.log" 2>&1 ||
        { grep '^E:' "$work/source.log"; return 2; }
    local orig
    orig=$(ls "$work"/"$package"_*.orig.tar.* | grep -v "\.asc$")
    mkdir "$work/src"
    tar -xf "$orig" -C "$work/src" --strip-components=1
    (
        cd "$work/src" &&
            ./configure -q --disable-gil --prefix="$prefix" --with-ensurepip=install \
                --disable-test-modules >"$work/configure.log" 2>&1 &&
            make -s -j "$(nproc)" >"$work/make.log" 2>&1 &&
            make -s install >"$work/install.log" 2>&1
    ) || { tail -n 40 "$work"/*.log; rm -rf "$prefix"; return 1; }
    rm -rf "$work"
}

# Prints the interpreter for VERSION (3.13t, 3.14t), building it first if the cache lacks it;
# status 2 when its sources cannot be had.
free_threaded_python() {
    local version=$1 package suite prefix
    case $version in
    3.13t) suite=trixie package=python3.13 ;;
    3.14t) suite=sid package=python3.14 ;;
    *) return 1 ;;
    esac
    prefix=$pythons_cache/cpython-$version
    if [ ! -x "$prefix/bin/python$version" ]; then
        echo "building CPython $version from $suite's $package (once; kept in $pythons_cache)" >&2
        with_pythons_lock build_free_threaded "$suite" "$package" "$prefix" "$version" >&2 || return $?
    fi
    echo "$prefix/bin/python$version"
}

make_sid_chroot() {
    local root=$pythons_cache/sid
    [ -f "$root/.complete" ] && return 0
    rm -rf "$root"
    local keyrings=() key
    for key in $pythons_keys; do keyrings+=(--keyring="$key"); done
    mmdebstrap --quiet --variant=apt --aptopt='Acquire::Check-Valid-Until "false"' \
        "${keyrings[@]}" --include="$pythons_sid_packages" sid "$root" "$pythons_mirror" ||
        { rm -rf "$root"; return 1; }
    touch "$root/.complete"
}

# The sid chroot, made first if the cache lacks it.
sid_chroot() {
    if [ ! -f "$pythons_cache/sid/.complete" ]; then
        apt_install_missing mmdebstrap || return 1
        echo "making a sid chroot with CPython 3.14 and 3.15 (once; kept in $pythons_cache)" >&2
        with_pythons_lock make_sid_chroot >&2 || return 1
    fi
    echo "$pythons_cache/sid"
}

# Runs "$@" inside the sid chroot, in the current folder, which is bound to the same path there;
# the mounts live in a mount namespace of their own and end with the command. pip inside reaches
# the package index as it does here: the same name server, certificates and pip settings.
in_sid() {
    local root here
    root=$(sid_chroot) || return 1
    here=$PWD
    unshare --mount --propagation private -- sh -c '
        root=$1 here=$2
        shift 2
        mount --rbind /dev "$root/dev" && mount -t proc proc "$root/proc" &&
            mount --rbind /sys "$root/sys" && mount -t tmpfs tmpfs "$root/tmp" &&
            mkdir -p "$root$here" && mount --bind "$here" "$root$here" &&
            cp /etc/resolv.conf "$root/etc/resolv.conf" &&
            mount --bind /etc/ssl/certs "$root/etc/ssl/certs" &&
            { [ ! -f /etc/pip.conf ] || cp /etc/pip.conf "$root/etc/pip.conf"; } &&
            { [ ! -f "$HOME/.config/pip/pip.conf" ] || { mkdir -p "$root/root/.config/pip" &&
                cp "$HOME/.config/pip/pip.conf" "$root/root/.config/pip/pip.conf"; }; } &&
            for d in /opt/wheels /opt/pypi /opt/pypi-more; do
                [ -d "$d" ] || continue
                mkdir -p "$root$d" && mount --bind "$d" "$root$d" || exit 1
            done &&
            exec chroot "$root" /usr/bin/env -u PYTHONPATH HOME=/root PATH=/usr/local/bin:/usr/bin:/bin \
                $(env | grep -E "^(PIP_|SSL_CERT_|REQUESTS_CA_BUNDLE=)" | tr "\n" " ") sh -c "cd \"\$0\" && exec \"\$@\"" "$here" "$@"
    ' _ "$root" "$here" "$@"
}
