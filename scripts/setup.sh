#!/usr/bin/env bash
# Prepares a Debian 12 (or derived) machine for sorvat and builds it into .venv:
# the system packages (compiler, CMake, make, pkg-config, stb_image, Highway,
# GoogleTest, Python with its headers), a virtual environment with the Python build, test
# and documentation dependencies, then the package itself. Runs as root, or as a user with sudo.
#
# Every failure ends with one "setup: ..." message and a non-zero exit. The
# virtual environment is trusted only once it is complete (.venv/.sorvat-ready),
# so an interrupted run is simply redone by the next one.
set -euo pipefail
cd "$(dirname "$0")/.."

# Debian package names, and what each provides when checked by hand elsewhere.
# libhwy-dev (Highway) gives the range scans their vector lanes; elsewhere it is
# optional (without it the scans take the portable scalar walk). xvfb (a
# display without a screen) is for the tests of the environments' window.
PACKAGES=(g++ make cmake pkg-config libstb-dev libhwy-dev libgtest-dev python3 python3-dev python3-venv
    ca-certificates xvfb)
# With --tests (the test command): headless Chromium and a font, to look at
# the documentation site as a browser shows it.
if [ "${1:-}" = --tests ]; then
    PACKAGES+=(chromium fonts-dejavu-core)
fi
PY_REQUIREMENTS=("scikit-build-core>=0.10" "nanobind>=2.4" numpy pytest pillow scipy
    "gymnasium>=1.0" pyyaml imageio imageio-ffmpeg cma "ray[tune]" matplotlib scikit-image pettingzoo pygame
    sphinx myst-parser furo virtualenv)
PY=${PYTHON:-python3}

fail() {
    echo "setup: $*" >&2
    exit 1
}

# Debian packages of PACKAGES that are not installed.
missing_debian_packages() {
    local pkg status
    for pkg in "${PACKAGES[@]}"; do
        status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
        [ "$status" = "install ok installed" ] || echo "$pkg"
    done
}

# On a system without dpkg/apt: the tools the build needs that are not there.
missing_tools() {
    command -v c++ >/dev/null 2>&1 || command -v g++ >/dev/null 2>&1 || echo "a C++17 compiler (g++)"
    command -v cmake >/dev/null 2>&1 || echo "cmake"
    command -v make >/dev/null 2>&1 || command -v ninja >/dev/null 2>&1 || echo "make"
    if ! command -v pkg-config >/dev/null 2>&1; then
        echo "pkg-config"
    elif ! pkg-config --exists stb 2>/dev/null; then
        echo "stb_image (with its pkg-config file 'stb')"
    fi
    command -v "$PY" >/dev/null 2>&1 || echo "python3 (with venv and its C headers)"
}

if command -v dpkg-query >/dev/null 2>&1 && command -v apt-get >/dev/null 2>&1; then
    mapfile -t missing < <(missing_debian_packages)
    if [ ${#missing[@]} -gt 0 ]; then
        install_cmd="apt-get update && apt-get install -y ${missing[*]}"
        if [ "$(id -u)" -eq 0 ]; then
            as_root=()
        elif command -v sudo >/dev/null 2>&1; then
            as_root=(sudo)
        else
            fail "missing system packages: ${missing[*]}
setup: this needs root to install them, and sudo is not available. As root, run:
    $install_cmd
then run this command again."
        fi
        echo "setup: installing ${missing[*]}"
        "${as_root[@]}" apt-get update -qq ||
            fail "could not update the package lists (no network, or no access to the Debian archive?).
setup: missing system packages: ${missing[*]}; install them with:
    $install_cmd"
        "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
            apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null ||
            fail "could not download or install the system packages ${missing[*]}
setup: (no network, or no access to the Debian archive?); install them with:
    $install_cmd"
        mapfile -t still < <(missing_debian_packages)
        [ ${#still[@]} -eq 0 ] || fail "still missing after apt-get install: ${still[*]}"
    fi
else
    mapfile -t missing < <(missing_tools)
    if [ ${#missing[@]} -gt 0 ]; then
        list=$(printf '    %s\n' "${missing[@]}")
        fail "this is not a Debian-family system, so nothing is installed automatically.
setup: missing:
$list
setup: install them with the system's package manager (Debian names: ${PACKAGES[*]}),
setup: or, with a compiler, CMake, the Python headers and stb_image present, run: pip install .
setup: (Highway, if installed, speeds up the range scans; it is optional)"
    fi
fi

command -v "$PY" >/dev/null 2>&1 || fail "no Python interpreter '$PY' (set PYTHON to choose one)"
"$PY" - <<'EOF' || fail "the Python at '$(command -v "$PY")' lacks the venv module or its C headers (Debian: python3-venv python3-dev)"
import os, sys, sysconfig, ensurepip, venv
sys.exit(0 if os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")) else 1)
EOF

# The environment is reused only if a run completed it for the same interpreter
# and requirements; anything else (an interrupted run, another Python) is rebuilt.
stamp_text="$("$PY" -c 'import sys; print(sys.executable, sys.version)') ${PY_REQUIREMENTS[*]}"
if [ ! -f .venv/.sorvat-ready ] || [ "$(cat .venv/.sorvat-ready)" != "$stamp_text" ]; then
    echo "setup: creating the virtual environment .venv"
    rm -rf .venv
    "$PY" -m venv .venv || fail "could not create the virtual environment .venv"
    .venv/bin/python -m pip install -q --disable-pip-version-check "${PY_REQUIREMENTS[@]}" ||
        fail "could not install the Python packages ${PY_REQUIREMENTS[*]} from PyPI (no network?)"
    printf '%s' "$stamp_text" >.venv/.sorvat-ready
fi

# No build isolation: reuse the venv's build tools and keep build/ incremental.
# A build interrupted half-way is redone here, since the install always runs.
.venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation . ||
    fail "building and installing sorvat into .venv failed; see the messages above"
