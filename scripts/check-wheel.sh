#!/usr/bin/env bash
# Builds the wheel (scripts/build-wheel.sh; the GPU module left out unless
# SORVAT_WHEEL_CUDA=ON), installs it into a virtual environment of its own and
# checks that it computes the same bits as the build from source in .venv
# (tests/simd_check.py: scans, steps of every model, collision flags): with
# every vector target this processor has (SORVAT_SIMD_TARGET), and under qemu
# as a Nehalem (SSE4.2, no AVX) and a Haswell (AVX2, no AVX-512) processor,
# where it must choose the SSE4 and AVX2 code. Needs Debian's qemu-user.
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
"$work/venv/bin/python" -m pip install -q --disable-pip-version-check "$wheel"

# Runs the workload with the given command prefix, from a folder that does
# not shadow the installed package.
digests() { (cd /tmp && "$@" "$repo/tests/simd_check.py" "$repo/maps"); }

want=$(digests "$repo/.venv/bin/python")
for target in $(cd /tmp && "$work/venv/bin/python" -c 'import sorvat; print(*sorvat.simd_targets())'); do
    got=$(SORVAT_SIMD_TARGET=$target digests "$work/venv/bin/python")
    [ "$got" = "$want" ] || { diff <(echo "$want") <(echo "$got") >&2; fail "target $target differs from the source build"; }
    echo "check-wheel: SORVAT_SIMD_TARGET=$target: the source build's bits"
done

command -v qemu-x86_64 >/dev/null || fail "qemu-x86_64 not found (Debian: apt-get install qemu-user)"
for cpu in Nehalem:sse4 Haswell:avx2; do
    name=${cpu%%:*}
    target=$(cd /tmp && qemu-x86_64 -cpu "$name" "$work/venv/bin/python" -c 'import sorvat; print(sorvat.simd_target())' 2>/dev/null)
    [ "$target" = "${cpu##*:}" ] || fail "as a $name processor the wheel chose '$target', not '${cpu##*:}'"
    got=$(digests qemu-x86_64 -cpu "$name" "$work/venv/bin/python" 2>/dev/null)
    [ "$got" = "$want" ] || { diff <(echo "$want") <(echo "$got") >&2; fail "as a $name processor the results differ"; }
    echo "check-wheel: qemu -cpu $name (target $target): the source build's bits"
done
echo "$wheel" >"$work/wheel-path"
