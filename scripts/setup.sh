#!/usr/bin/env bash
# Prepares a fresh Debian machine for sorvat and builds it into .venv:
# system packages (compiler, CMake, stb_image, GoogleTest), a virtual
# environment with the Python build and test dependencies, then the package.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"

missing=()
for pkg in g++ cmake pkg-config libstb-dev libgtest-dev python3-venv; do
    dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    $SUDO apt-get update -qq
    $SUDO DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

PY=${PYTHON:-python3}
if [ ! -x .venv/bin/python ]; then
    "$PY" -m venv .venv
fi
.venv/bin/python -m pip install -q --disable-pip-version-check \
    "scikit-build-core>=0.10" "nanobind>=2.4" numpy pytest pillow scipy
# No build isolation: reuse the venv's build tools and keep build/ incremental.
.venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation .
