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


def run(code_or_script, target, *args):
    env = dict(os.environ, SORVAT_SIMD_TARGET=target)
    cmd = [sys.executable, *(["-c", code_or_script] if "\n" in code_or_script or " " in code_or_script
                             else [code_or_script]), *args]
    return subprocess.run(cmd, env=env, cwd="/", capture_output=True, text=True, timeout=300)


def test_every_target_gives_the_same_bits():
    targets = sorvat.simd_targets()
    assert targets[0] == "scalar" and sorvat.simd_target() in targets
    outputs = {}
    for target in targets:
        done = run(str(HERE / "simd_check.py"), target, str(HERE.parent / "maps"))
        assert done.returncode == 0, done.stderr
        outputs[target] = done.stdout
    assert len(set(outputs.values())) == 1, [t for t in targets if outputs[t] != outputs["scalar"]]


def test_forced_target_is_used_and_unknown_one_refused():
    done = run("import sorvat; print(sorvat.simd_target())", "scalar")
    assert done.stdout.strip() == "scalar"
    done = run("import sorvat", "avx1024")
    assert done.returncode != 0
    assert "SORVAT_SIMD_TARGET=avx1024 is not available here" in done.stderr
    assert "scalar" in done.stderr.splitlines()[-1]
