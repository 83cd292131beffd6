#!/usr/bin/env bash
# Sets up, then runs every test: the device-code compile check (when nvcc is
# present), the C++ tests, and the Python test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

NVCC=$(command -v nvcc || true)
[ -z "$NVCC" ] && [ -x /usr/local/cuda/bin/nvcc ] && NVCC=/usr/local/cuda/bin/nvcc
if [ -n "$NVCC" ]; then
    echo "== device-code compile check ($NVCC)"
    "$NVCC" -std=c++17 -I include -c tests/cpp/device_compile.cu -o /dev/null
    "$NVCC" -std=c++17 -I include -DSORVAT_MANAGED_MEMORY -c tests/cpp/device_compile.cu -o /dev/null
else
    echo "== device-code compile check skipped: nvcc not found"
fi

echo "== C++ tests"
cmake -S tests/cpp -B build/cpp-tests -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/cpp-tests -j2 >/dev/null
build/cpp-tests/sorvat_cpp_tests --gtest_brief=1

echo "== Python tests"
# pytest itself (not "python -m pytest"), so that the source tree's sorvat/ does
# not shadow the installed package.
.venv/bin/pytest -q tests "$@"
