#!/usr/bin/env bash
# Sets up, then runs every test: the C++ tests (one of them under sanitizers),
# the emulated build of the CUDA module (its kernels compiled by the host
# compiler, for the GPU tests), the Python test suite over every backend
# that can run here (the documentation site among them: built, its code run,
# looked at in a browser), rollout's arguments fuzzed against a sanitizer
# build, then the tests of threads, map loading, signals, fork and exit again
# beside two busy processes (they must not depend on an idle machine).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --tests

echo "== C++ tests"
cmake -S tests/cpp -B build/cpp-tests -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/cpp-tests -j2 >/dev/null
build/cpp-tests/sorvat_cpp_tests --gtest_brief=1
build/cpp-tests/sorvat_range_portable --gtest_brief=1
# the range tests as a wheel runs them, once per vector target this processor has
for target in scalar sse4 avx2 avx512; do
    flag=${target/avx512/avx512f}
    flag=${flag/sse4/sse4_2}
    if [ "$target" = scalar ] || grep -qw "$flag" /proc/cpuinfo; then
        SORVAT_SIMD_TARGET=$target build/cpp-tests/sorvat_range_dispatch --gtest_brief=1
    else
        echo "(no $target on this processor: its range tests are skipped)"
    fi
done
# UndefinedBehaviorSanitizer stops at the first finding, except stb_image's
# one known harmless one (see the suppressions file)
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$PWD/tests/fuzz/ubsan.supp"
build/cpp-tests/sorvat_image_fuzz --gtest_brief=1
# the loader's fuzz target: the seed corpus, then 20 s of mutations
build/cpp-tests/sorvat_fuzz_loader tests/fuzz/corpus 20 "$(date +%s)"
unset UBSAN_OPTIONS

gpu_module=$(ls .venv/lib/python3*/site-packages/sorvat/_native_gpu*.so 2>/dev/null | head -n 1 || true)
if [ -n "$gpu_module" ]; then
    echo "== the GPU module's machine code: no approximate or flush-to-zero arithmetic"
    .venv/bin/python -m pip install -q --disable-pip-version-check nvidia-cuda-cuobjdump
    .venv/bin/python scripts/check_device_code.py "$gpu_module"
else
    echo "(no GPU module was built here: its machine code is not checked)"
fi

nvcc=$(command -v nvcc || ls /usr/local/cuda/bin/nvcc 2>/dev/null || true)
if [ -n "$nvcc" ]; then
    echo "== the environments' task bodies compiled for the device"
    "$nvcc" -std=c++17 -arch=sm_80 -Iinclude -Werror all-warnings -c tests/cpp/tasks_device.cu -o build/tasks_device.o
else
    echo "(no nvcc here: the task bodies are not compiled for the device)"
fi

echo "== emulated CUDA module"
cmake -S tests/gpu_emulation -B build/gpu-emulation -DCMAKE_BUILD_TYPE=Release \
    -DPython_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null
cmake --build build/gpu-emulation -j2 >/dev/null

echo "== Python tests"
# pytest itself (not "python -m pytest"), so that the source tree's sorvat/ does
# not shadow the installed package.
.venv/bin/pytest -q tests "$@"

echo "== rollout's argument handling fuzzed against a CPU module built with sanitizers"
# The module at -O1 with AddressSanitizer and UndefinedBehaviorSanitizer, in a
# copy of the package; Python itself is not instrumented, so the sanitizer's
# runtime (and the C++ runtime its exception hooks need) is loaded first.
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DSORVAT_HOST_OPT=-O1 -DSORVAT_CUDA=OFF \
    -DPython_EXECUTABLE="$PWD/.venv/bin/python" \
    -DCMAKE_CXX_FLAGS="-g1 -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer" >/dev/null
cmake --build build/asan -j2 --target _native_host >/dev/null
rm -rf build/asan/package && mkdir -p build/asan/package
cp -r sorvat build/asan/package/ && cp build/asan/_native_host*.so build/asan/package/sorvat/
root=$PWD
(cd /tmp && LD_PRELOAD="$(c++ -print-file-name=libasan.so) $(c++ -print-file-name=libstdc++.so)" \
    ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
    PYTHONPATH="$root/build/asan/package" "$root/.venv/bin/python" "$root/tests/fuzz/fuzz_rollout.py" 30 "$(date +%s)")

echo "== the wheel: installed alone, on every vector target and as older processors (qemu)"
if [ "$(uname -m)" = x86_64 ]; then
    bash scripts/check-wheel.sh
    echo "== the wheel as a Ray job's py_modules: the workers on the driver's build"
    SORVAT_WHEEL=$(ls "$PWD"/build/wheel-check/dist/sorvat-*manylinux*.whl) .venv/bin/pytest -q tests/test_ray_wheel.py
else
    echo "(not an x86-64 machine: the wheel check is skipped)"
fi

echo "== threads, loading, signals, fork and exit beside two busy processes"
busy=()
stop_busy() { kill "${busy[@]}" 2>/dev/null || true; }
trap stop_busy EXIT
for _ in 1 2; do
    .venv/bin/python -c 'while True: pass' &
    busy+=($!)
done
.venv/bin/pytest -q tests/test_threads.py tests/test_exit_fork_signals.py tests/test_map.py tests/test_lifetime.py
stop_busy
