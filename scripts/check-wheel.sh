#!/usr/bin/env bash
# Builds the wheel (scripts/build-wheel.sh; the GPU module left out unless
# SORVAT_WHEEL_CUDA=ON), installs it into a virtual environment of its own and
# checks that it computes the same bits as the build from source in .venv
# (tests/simd_check.py: scans, steps of every model, collision flags,
# environment steps): with
# every vector target this processor has (SORVAT_SIMD_TARGET), and under qemu
# as a Nehalem (SSE4.2, no AVX) and a Haswell (AVX2, no AVX-512) processor,
# where it must choose the SSE4 and AVX2 code.
#
# The qemu is Debian's qemu-user from bookworm-backports (10.x, static
# binaries), unpacked into build/qemu rather than installed: Debian 12's own
# qemu-user 7.2 mis-emulates AVX2 gathers whose index is in ymm4 (it reads
# them as having no index, so every lane loads the first element), which
# real processors and later qemu versions do not.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
work=$repo/build/wheel-check
fail() {
    echo "check-wheel: FAILED: $*" >&2
    exit 1
}

rm -rf "$work"
SORVAT_WHEEL_CUDA=${SORVAT_WHEEL_CUDA:-OFF} bash scripts/build-wheel.sh "$work/dist" >/dev/null
wheel=$(ls "$work"/dist/sorvat-*manylinux*.whl)
echo "check-wheel: $(basename "$wheel")"
base_python=$(.venv/bin/python -c 'import sys; print(sys._base_executable)')
"$base_python" -m venv "$work/venv"
# with the environments' extra: the workload steps the environments too
"$work/venv/bin/python" -m pip install -q --disable-pip-version-check "$wheel[envs]"

# Runs the workload with the given command prefix, from a folder that does
# not shadow the installed package.
digests() { (cd /tmp && "$@" "$repo/tests/simd_check.py" "$repo/maps"); }

want=$(digests "$repo/.venv/bin/python")
for target in $(cd /tmp && "$work/venv/bin/python" -c 'import sorvat; print(*sorvat.simd_targets())'); do
    got=$(SORVAT_SIMD_TARGET=$target digests "$work/venv/bin/python")
    [ "$got" = "$want" ] || { diff <(echo "$want") <(echo "$got") >&2; fail "target $target differs from the source build"; }
    echo "check-wheel: SORVAT_SIMD_TARGET=$target: the source build's bits"
done

qemu=$repo/build/qemu/usr/bin/qemu-x86_64
if [ ! -x "$qemu" ]; then
    echo "check-wheel: fetching Debian's qemu-user from bookworm-backports"
    .venv/bin/python - "$repo/build/qemu" <<'PY' || fail "could not fetch qemu-user from deb.debian.org"
import lzma, pathlib, sys, urllib.request
mirror = "http://deb.debian.org/debian/"
index = lzma.decompress(urllib.request.urlopen(
    mirror + "dists/bookworm-backports/main/binary-amd64/Packages.xz", timeout=120).read()).decode()
entry = next(e for e in index.split("\n\n") if e.startswith("Package: qemu-user\n"))
filename = next(l.split(": ", 1)[1] for l in entry.splitlines() if l.startswith("Filename: "))
out = pathlib.Path(sys.argv[1])
out.mkdir(parents=True, exist_ok=True)
(out / "qemu-user.deb").write_bytes(urllib.request.urlopen(mirror + filename, timeout=600).read())
PY
    dpkg-deb -x "$repo/build/qemu/qemu-user.deb" "$repo/build/qemu" || fail "could not unpack qemu-user"
fi
for cpu in Nehalem:sse4 Haswell:avx2; do
    name=${cpu%%:*}
    target=$(cd /tmp && "$qemu" -cpu "$name" "$work/venv/bin/python" -c 'import sorvat; print(sorvat.simd_target())' 2>/dev/null)
    [ "$target" = "${cpu##*:}" ] || fail "as a $name processor the wheel chose '$target', not '${cpu##*:}'"
    got=$(digests "$qemu" -cpu "$name" "$work/venv/bin/python" 2>/dev/null)
    [ "$got" = "$want" ] || { diff <(echo "$want") <(echo "$got") >&2; fail "as a $name processor the results differ"; }
    echo "check-wheel: qemu -cpu $name (target $target): the source build's bits"
done
echo "$wheel" >"$work/wheel-path"
