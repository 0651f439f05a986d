# shellcheck shell=bash disable=SC2034  # SRC, WINDOW: for the scripts that source it
# A bare Debian 12 (debootstrap minbase) in a fresh folder, with /proc,
# /sys, /dev, /dev/pts and /dev/shm mounted, for the scripts that try what
# the project ships on a machine that has nothing of the build machine.
# Sourced (bash) after TEST_NAME is set; needs root and the network to
# Debian's mirror as configured in /etc/apt.
#
# Gives ROOT, say, fail, in_root (a command as root inside, with a clean
# environment), start_xvfb DISPLAY_NUMBER and wait_window PID LOG. The
# chroot is removed at the end (KEEP_CHROOT=1 keeps it), and whatever runs
# inside it is ended first; the packages debootstrap downloads are kept in
# /var/cache/vesk-test-packages to spare the mirror.

SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
CACHE=${VESK_TEST_PACKAGES_CACHE:-/var/cache/vesk-test-packages}
SUITE=bookworm

say() { printf '\n== %s\n' "$*"; }
fail() {
    printf '%s: FAIL: %s\n' "$TEST_NAME" "$*" >&2
    exit 1
}

[ "$(id -u)" = 0 ] || fail "needs root (debootstrap, chroot and mounts)"
command -v debootstrap > /dev/null || {
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap
}

# Debian's main mirror as this machine's apt knows it (deb822 or one-line).
MIRROR=${MIRROR:-$(cat /etc/apt/sources.list.d/*.sources 2> /dev/null |
    awk '/^URIs:/ && $2 ~ /debian/ && $2 !~ /security/ {print $2; exit}')}
MIRROR=${MIRROR:-$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2> /dev/null |
    awk '$1 == "deb" && $2 ~ /debian/ && $2 !~ /security/ && $3 ~ /^bookworm/ {print $2; exit}')}
MIRROR=${MIRROR:-http://deb.debian.org/debian}

ROOT=$(mktemp -d "/var/tmp/$TEST_NAME.XXXXXX")
chmod 755 "$ROOT" # it becomes "/", which the chroot's users must traverse
MOUNTS=()
XVFB_PID=""
# Run by the cleanup before anything is unmounted (servers on the host).
CLEANUP_HOOK=${CLEANUP_HOOK:-}

# Always undone, in reverse order, whatever failed: a mount left behind
# would keep the host's /dev reachable from a folder about to be removed.
cleanup() {
    local rc=$? i
    set +e
    [ -n "$CLEANUP_HOOK" ] && "$CLEANUP_HOOK"
    [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2> /dev/null
    # Whatever still runs from inside the chroot (the patcher, its helpers).
    for p in /proc/[0-9]*; do
        [ "$(readlink "$p/root" 2> /dev/null)" = "$ROOT" ] && kill -9 "${p#/proc/}" 2> /dev/null
    done
    for ((i = ${#MOUNTS[@]} - 1; i >= 0; i--)); do
        umount "${MOUNTS[i]}" || umount -l "${MOUNTS[i]}"
    done
    if findmnt -rn -o TARGET | grep "^$ROOT/" > /dev/null; then
        echo "$TEST_NAME: mounts are left under $ROOT; not removing it" >&2
    elif [ "${KEEP_CHROOT:-0}" = 1 ]; then
        echo "$TEST_NAME: chroot kept in $ROOT"
    else
        rm -rf --one-file-system "$ROOT"
    fi
    exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mnt() { # mnt TARGET mount-args...
    local target=$1
    shift
    mkdir -p "$target"
    mount "$@" "$target"
    MOUNTS+=("$target")
    # Nothing mounted below it may reach the host's own mounts.
    mount --make-private "$target"
}

in_root() { chroot "$ROOT" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    DEBIAN_FRONTEND=noninteractive LANG=C.UTF-8 "$@"; }

say "a bare Debian 12 ($SUITE, minbase) from $MIRROR in $ROOT"
mkdir -p "$CACHE"
TARBALL="$CACHE/$SUITE-minbase.tgz"
if [ ! -s "$TARBALL" ]; then
    debootstrap --variant=minbase --make-tarball="$TARBALL" "$SUITE" "$ROOT.dl" "$MIRROR"
    rm -rf --one-file-system "$ROOT.dl"
fi
debootstrap --variant=minbase --unpack-tarball="$TARBALL" "$SUITE" "$ROOT" "$MIRROR" > "$ROOT.log" 2>&1 ||
    { tail -n 20 "$ROOT.log"; fail "debootstrap"; }
rm -f "$ROOT.log"
echo "deb $MIRROR $SUITE main" > "$ROOT/etc/apt/sources.list"
cp /etc/resolv.conf "$ROOT/etc/resolv.conf"

mnt "$ROOT/proc" -t proc proc
mnt "$ROOT/sys" -t sysfs sysfs
mnt "$ROOT/dev" --bind /dev
mnt "$ROOT/dev/pts" -t devpts -o newinstance,ptmxmode=0666 devpts
mnt "$ROOT/dev/shm" -t tmpfs -o mode=1777 tmpfs

in_root apt-get update -qq

# start_xvfb N: an X server on display :N inside the chroot (Xvfb must be
# installed there); its framebuffer is also written to /xfb/Xvfb_screen0.
start_xvfb() {
    local n=$1 _
    mkdir -p "$ROOT/xfb"
    chroot "$ROOT" /usr/bin/Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp -fbdir /xfb \
        > "$ROOT/xvfb.log" 2>&1 &
    XVFB_PID=$!
    for _ in $(seq 50); do [ -S "$ROOT/tmp/.X11-unix/X$n" ] && break; sleep 0.2; done
    [ -S "$ROOT/tmp/.X11-unix/X$n" ] || fail "Xvfb did not start: $(cat "$ROOT/xvfb.log")"
}

# wait_window PID LOG [DISPLAY]: sets WINDOW to the first visible window
# once the program PID maps one (xdotool inside the chroot); fails with the
# program's LOG if it ends or a minute passes first.
WINDOW=""
wait_window() {
    local pid=$1 log=$2 display=${3:-:42} window="" _
    for _ in $(seq 120); do
        window=$(in_root env DISPLAY="$display" xdotool search --onlyvisible --name '.' 2> /dev/null |
            head -n 1 || true)
        [ -n "$window" ] && break
        kill -0 "$pid" 2> /dev/null || break
        sleep 0.5
    done
    if [ -z "$window" ]; then
        tail -n 30 "$log" >&2
        fail "the patcher opened no window"
    fi
    WINDOW=$window
}
