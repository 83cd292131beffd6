#!/usr/bin/env bash
# Proves the README's two commands on a fresh machine. A minimal Debian 12 root
# (debootstrap --variant=minbase, cached between runs) gets a clean clone of
# this repository and only the machine's package settings (apt sources, DNS,
# certificate authorities, pip.conf); inside it, with chroot as root and an
# empty environment, setup.sh must first fail cleanly in hostile set-ups (not
# Debian, no network, no root and no sudo), then the demo and the test command
# must pass, and a setup interrupted in the virtual environment or in the build
# must not break the next run. The wheel the test command built must then
# install with pip, load a map and scan in a second root that has only
# python3 and python3-venv.
#
# Needs root (debootstrap, mount, chroot). Every mount lives in a private mount
# namespace, and the work tree is removed only once nothing is mounted in it.
# Downloads (.deb files, pip wheels) are kept in the cache folder next to the
# base tree, so a repeated check costs minutes; delete the folder to start over.
#
# Usage: bash scripts/check-fresh-machine.sh
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
cache=${SORVAT_FRESH_CACHE:-/var/cache/sorvat-fresh-machine}
mirror=${SORVAT_FRESH_MIRROR:-http://deb.debian.org/debian}
base_tar=$cache/bookworm-minbase.tar
base_max_age_days=14
chroot_path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

say() { echo "fresh-machine: $*"; }
fail() {
    echo "fresh-machine: FAILED: $*" >&2
    exit 1
}

# Mount points at or below $1 in this mount namespace.
mounts_below() {
    awk -v p="$1" '$5 == p || index($5, p "/") == 1 { print $5 }' /proc/self/mountinfo
}

# Ends every process whose root directory is at or below $1, then unmounts
# what is mounted there. Returns non-zero if a mount is left.
release_tree() {
    local top=$1 pid r tries
    for tries in 1 2 3 4 5; do
        local found=0
        for pid in /proc/[0-9]*; do
            r=$(readlink "$pid/root" 2>/dev/null) || continue
            if [ "$r" = "$top" ] || [ "${r#"$top"/}" != "$r" ]; then
                kill -KILL "${pid#/proc/}" 2>/dev/null || true
                found=1
            fi
        done
        [ $found -eq 0 ] && break
        sleep 1
    done
    local m
    for m in $(mounts_below "$top" | sort -r); do
        umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true
    done
    [ -z "$(mounts_below "$top")" ]
}

# Removes a work folder, but never while anything is still mounted below it.
remove_tree() {
    local dir=$1
    [ -d "$dir" ] || return 0
    if release_tree "$dir"; then
        rm -rf --one-file-system "$dir"
    else
        echo "fresh-machine: NOT removing $dir: still mounted below it:" >&2
        mounts_below "$dir" >&2
        return 1
    fi
}

# ---------------------------------------------------------------------------
# Inside the private mount namespace: mounts, then the checks in the chroot.
# ---------------------------------------------------------------------------
if [ "${1:-}" = "--inside" ]; then
    root=$2
    mount -t proc proc "$root/proc"
    mount -t sysfs -o ro sysfs "$root/sys"
    mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
    mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
    mkdir -p "$root/var/cache/apt/archives" "$root/root/.cache/pip"
    mount --bind "$cache/apt-archives" "$root/var/cache/apt/archives"
    mount --bind "$cache/pip" "$root/root/.cache/pip"

    # Runs a command in the root as root, in /root/sorvat, with an empty environment.
    in_root() {
        chroot "$root" /usr/bin/env -i PATH="$chroot_path" HOME=/root LANG=C.UTF-8 \
            bash -c 'cd /root/sorvat && exec "$@"' bash "$@"
    }

    # expect_refusal NAME PATTERN CMD...: CMD must fail, print PATTERN, and
    # leave no virtual environment behind.
    expect_refusal() {
        local name=$1 pattern=$2 rc=0
        shift 2
        say "hostile set-up: $name"
        "$@" >"$root/tmp/out.txt" 2>&1 || rc=$?
        sed 's/^/    | /' "$root/tmp/out.txt"
        [ $rc -ne 0 ] || fail "$name: setup.sh exited 0"
        grep -q -- "$pattern" "$root/tmp/out.txt" || fail "$name: no message matching '$pattern'"
        ! grep -q -E 'command not found|CMake Error|Traceback' "$root/tmp/out.txt" ||
            fail "$name: a shell, CMake or Python error instead of a clear message"
        [ ! -e "$root/root/sorvat/.venv" ] && [ ! -e "$root/home/tester/sorvat/.venv" ] ||
            fail "$name: left a .venv behind"
    }

    # Starts setup.sh in its own process group, waits until $1 exists (and
    # $2 more seconds), then interrupts it as Ctrl-C would.
    interrupt_setup_after() {
        local marker=$1 extra=$2 pid waited=0
        # A background job starts with SIGINT ignored; restore it, as a
        # terminal's foreground job has it.
        setsid env --default-signal=INT chroot "$root" /usr/bin/env -i PATH="$chroot_path" HOME=/root \
            LANG=C.UTF-8 bash -c 'cd /root/sorvat && exec bash scripts/setup.sh' >"$root/tmp/interrupted.txt" 2>&1 &
        pid=$!
        until [ -e "$root/root/sorvat/$marker" ]; do
            kill -0 "$pid" 2>/dev/null ||
                { cat "$root/tmp/interrupted.txt"; fail "setup.sh ended before $marker appeared"; }
            sleep 0.2
            waited=$((waited + 1))
            [ $waited -lt 3000 ] || fail "$marker did not appear within 10 minutes"
        done
        sleep "$extra"
        kill -0 "$pid" 2>/dev/null ||
            { cat "$root/tmp/interrupted.txt"; fail "setup.sh ended before it could be interrupted"; }
        kill -INT -- "-$pid"
        wait "$pid" || true
        for waited in $(seq 50); do pgrep -g "$pid" >/dev/null || break; sleep 0.2; done
        pkill -KILL -g "$pid" 2>/dev/null || true
        say "interrupted setup.sh after $marker (+${extra}s): $(tail -n 1 "$root/tmp/interrupted.txt")"
    }

    # A PATH with every command of the root except Debian's package tools.
    in_root bash -c 'mkdir -p /opt/not-debian
        for f in /usr/bin/* /usr/sbin/*; do
            case ${f##*/} in apt*|dpkg*) ;; *) ln -sf "$f" /opt/not-debian/ ;; esac
        done'
    expect_refusal "not a Debian system" "not a Debian-family system" \
        in_root env PATH=/opt/not-debian bash scripts/setup.sh
    expect_refusal "no network" "setup: could not" \
        unshare --net chroot "$root" /usr/bin/env -i PATH="$chroot_path" HOME=/root LANG=C.UTF-8 \
        bash -c 'cd /root/sorvat && exec bash scripts/setup.sh'
    in_root bash -c 'useradd --create-home tester && cp -a /root/sorvat /home/tester/ &&
        chown -R tester:tester /home/tester/sorvat'
    expect_refusal "no root and no sudo" "sudo is not available" \
        chroot --userspec=tester:tester "$root" /usr/bin/env -i PATH="$chroot_path" HOME=/home/tester \
        LANG=C.UTF-8 bash -c 'cd /home/tester/sorvat && exec bash scripts/setup.sh'
    grep -q "g++" "$root/tmp/out.txt" || fail "the no-sudo message does not list the missing compiler"
    grep -q "apt-get install -y" "$root/tmp/out.txt" || fail "the no-sudo message gives no install command"

    say "README command 1: bash scripts/demo.sh"
    start=$SECONDS
    in_root bash scripts/demo.sh || fail "bash scripts/demo.sh"
    ls "$root"/root/sorvat/out/demo_*.png >/dev/null 2>&1 || fail "the demo wrote no picture"
    say "demo passed in $((SECONDS - start)) s"

    say "README command 2: bash scripts/test.sh"
    start=$SECONDS
    in_root bash scripts/test.sh || fail "bash scripts/test.sh"
    say "tests passed in $((SECONDS - start)) s"

    say "the wheel alone, in a root with only python3 and python3-venv (no compiler, CMake, stb or headers)"
    wroot=$3
    mount -t proc proc "$wroot/proc"
    mkdir -p "$wroot/var/cache/apt/archives" "$wroot/root/.cache/pip"
    mount --bind "$cache/apt-archives" "$wroot/var/cache/apt/archives"
    mount --bind "$cache/pip" "$wroot/root/.cache/pip"
    wheel=$(cat "$root/root/sorvat/build/wheel-check/wheel-path") || fail "the test command built no wheel"
    cp "$root$wheel" "$root/root/sorvat/maps/floor_plan.png" "$wroot/root/"
    in_wheel_root() {
        chroot "$wroot" /usr/bin/env -i PATH="$chroot_path" HOME=/root LANG=C.UTF-8 \
            DEBIAN_FRONTEND=noninteractive bash -c 'cd /root && exec "$@"' bash "$@"
    }
    in_wheel_root bash -c 'apt-get update -qq && apt-get install -y -qq python3 python3-venv >/dev/null' ||
        fail "could not install python3 and python3-venv"
    for tool in gcc g++ c++ cc cmake pkg-config; do
        ! in_wheel_root bash -c "command -v $tool" >/dev/null || fail "the wheel's root has $tool"
    done
    ! in_wheel_root test -e /usr/include/stb/stb_image.h || fail "the wheel's root has stb"
    in_wheel_root bash -c 'python3 -m venv v && v/bin/pip install -q --disable-pip-version-check sorvat-*.whl' ||
        fail "pip install of the wheel"
    in_wheel_root v/bin/python -c '
import numpy as np, sorvat
m = sorvat.Map.load_image("floor_plan.png", 0.05, 0.0, 0.0, 0.0)
pool = sorvat.DiffDriveCircleBatchSim(64)
pool.set_map(m)
pool.set_state(np.tile(np.float32([[2.0, 2.0, 0.5]]), (64, 1)))
scan = np.zeros((64, 1080), np.float32)
pool.get_range(scan, 1080, 4.71, 10.0)
assert 0 < scan.min() and scan.max() <= 10.0 and (scan < 10.0).any(), scan
print("fresh-machine: the wheel scans, vector target", sorvat.simd_target())
' || fail "the installed wheel does not load a map and scan"

    say "interrupted set-up, then the demo again"
    in_root rm -rf .venv build out
    interrupt_setup_after .venv/bin/python 1
    interrupt_setup_after build 2
    in_root bash scripts/demo.sh || fail "bash scripts/demo.sh after an interrupted setup"
    ls "$root"/root/sorvat/out/demo_*.png >/dev/null 2>&1 || fail "the demo wrote no picture"
    say "all checks passed"
    exit 0
fi

# ---------------------------------------------------------------------------
# On the machine: base tree, work tree, then the checks in a private namespace.
# ---------------------------------------------------------------------------
[ "$(id -u)" -eq 0 ] || fail "must run as root (it uses debootstrap, mount and chroot)"
if ! command -v debootstrap >/dev/null 2>&1; then
    say "installing debootstrap"
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null ||
        fail "could not install debootstrap"
fi
mkdir -p "$cache/apt-archives" "$cache/pip"

work=""
cleanup() {
    local rc=$?
    if [ -n "$work" ]; then remove_tree "$work" || rc=1; fi
    exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if [ ! -f "$base_tar" ] || [ -n "$(find "$base_tar" -mtime +"$base_max_age_days")" ]; then
    say "building the base tree (debootstrap --variant=minbase bookworm)"
    work=$(mktemp -d "$cache/base.XXXXXX")
    unshare --mount --propagation private --fork \
        debootstrap --variant=minbase bookworm "$work/root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
        { tail -n 20 "$work/debootstrap.log" >&2; fail "debootstrap"; }
    tar -C "$work/root" -cf "$base_tar.part" .
    mv "$base_tar.part" "$base_tar"
    remove_tree "$work"
    work=""
fi

work=$(mktemp -d /var/tmp/sorvat-fresh.XXXXXX)
root=$work/root

# A new root from the base tree, with the machine's package settings and
# nothing else. Its apt sources replace the ones debootstrap wrote, as they do
# on the machine itself.
make_root() {
    local root=$1
    mkdir "$root"
    tar -C "$root" -xpf "$base_tar"
    if [ -d /etc/apt/sources.list.d ]; then
        [ -e /etc/apt/sources.list ] || rm -f "$root/etc/apt/sources.list"
        cp -a /etc/apt/sources.list.d/. "$root/etc/apt/sources.list.d/"
    fi
    rm -f "$root/etc/resolv.conf"
    [ -e /etc/resolv.conf ] && cp -L /etc/resolv.conf "$root/etc/resolv.conf"
    if [ -d /usr/local/share/ca-certificates ]; then
        mkdir -p "$root/usr/local/share/ca-certificates"
        cp -a /usr/local/share/ca-certificates/. "$root/usr/local/share/ca-certificates/"
    fi
    if [ -d /etc/ssl/certs ]; then
        mkdir -p "$root/etc/ssl/certs"
        cp -a /etc/ssl/certs/. "$root/etc/ssl/certs/"
    fi
    [ -f /etc/pip.conf ] && cp /etc/pip.conf "$root/etc/pip.conf"
    return 0
}
make_root "$root"
# A second one for the wheel alone: python3 and python3-venv, nothing else.
make_root "$work/wheel-root"

# A clean clone of what is committed: no build output, no .venv.
git clone -q --no-hardlinks "$repo" "$root/root/sorvat"
say "checking commit $(git -C "$root/root/sorvat" rev-parse --short HEAD) in $root"

start=$SECONDS
unshare --mount --propagation private --fork bash "$0" --inside "$root" "$work/wheel-root"
say "finished in $((SECONDS - start)) s"
