"""Vector targets: every one this build and processor offer computes the same
bits (scans, steps, collision flags), and a target that is not offered is
refused when the module loads, naming those that are."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

import sorvat

HERE = Path(__file__).resolve().parent


def run(target, *argv):
    """Python with argv in a child with SORVAT_SIMD_TARGET=target."""
    env = dict(os.environ, SORVAT_SIMD_TARGET=target)
    return subprocess.run([sys.executable, *argv], env=env, cwd="/", capture_output=True, text=True, timeout=300)


def test_every_target_gives_the_same_bits():
    targets = sorvat.simd_targets()
    assert targets[0] == "scalar" and sorvat.simd_target() in targets
    outputs = {}
    for target in targets:
        done = run(target, str(HERE / "simd_check.py"), str(HERE.parent / "maps"))
        assert done.returncode == 0, done.stderr
        outputs[target] = done.stdout
    assert len(set(outputs.values())) == 1, [t for t in targets if outputs[t] != outputs["scalar"]]


def test_forced_target_is_used_and_unknown_one_refused():
    done = run("scalar", "-c", "import sorvat; print(sorvat.simd_target())")
    assert done.stdout.strip() == "scalar"
    done = run("avx1024", "-c", "import sorvat")
    assert done.returncode != 0
    assert "SORVAT_SIMD_TARGET=avx1024 is not available here" in done.stderr
    assert "scalar" in done.stderr.splitlines()[-1]
    # a setting that is not UTF-8 text: the same ImportError, its bytes escaped
    env = {**os.environb, b"SORVAT_SIMD_TARGET": b"avx\xff\\"}
    done = subprocess.run([sys.executable, "-c", "import sorvat"], env=env, cwd="/", capture_output=True,
                          timeout=300)
    last = done.stderr.decode().splitlines()[-1]
    assert last.startswith("ImportError") and "SORVAT_SIMD_TARGET=avx\\xff\\x5c is not available here" in last
