#!/usr/bin/env bash
# Cross-builds the native checks for 32-bit Windows and runs them under 32-bit Wine inside an
# i386 chroot, so that the host takes no i386 packages. The chroot is made on the first run
# (mmdebstrap, about a minute and 870 MB). Not for CI; run by hand as root.
#   bash tools/check_windows32.sh [CHROOT_DIR]      (default /var/tmp/lumdex-i386-chroot)
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/windows.sh
root=${1:-/var/tmp/lumdex-i386-chroot}
build=build/windows-i686
build_windows i686 "$build" -DLUMDEX_NATIVE_CHECKS=ON >/dev/null

if [ ! -x "$root/usr/bin/wine" ]; then
    command -v mmdebstrap >/dev/null || apt_install mmdebstrap
    mmdebstrap --arch=i386 --include=wine,wine32 bookworm "$root" http://deb.debian.org/debian
fi
mkdir -p "$root/tmp/lumdex-checks"
cp "$build"/tests/native/*.exe "$root/tmp/lumdex-checks/"

# Wine needs /proc, and script a terminal of its own.
mount -t proc proc "$root/proc"
mount --bind /dev/pts "$root/dev/pts"
trap 'umount "$root/dev/pts" "$root/proc"' EXIT

# A UTF-8 locale, or Wine cannot name files outside ASCII on the Linux side.
chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/bin:/bin LANG=C.UTF-8 \
    WINEPREFIX=/root/.wine32 WINEDEBUG=-all /bin/bash -c '
    set -u
    cd /tmp/lumdex-checks
    [ -f "$WINEPREFIX/system.reg" ] || wine wineboot --init >/dev/null 2>&1
    wineserver -p
    status=0
    # The vector ways of the layout lines are built for x86-64 only.
    for run in check_text "check_layout_line --allow-scalar-only" check_platform; do
        check=${run%% *}
        echo "== $run (32-bit)"
        if script -qfec "wine ./$check.exe${run#"$check"} >log.txt 2>&1" /dev/null </dev/null \
            >/dev/null 2>&1; then
            cat log.txt
        else
            cat log.txt
            echo "$check FAILED"
            status=1
        fi
    done
    wineserver -k || true
    exit $status'
