"""The GPU module against the CPU module: steps and range scans per second.

Run: .venv/bin/python benchmarks/bench_gpu.py

Needs a CUDA device and CuPy (``pip install cupy-cuda12x`` or the build for
the installed driver). Where either is missing it says why and exits with 0.

For N differential-drive robots on the shipped floor plan it measures, side by
side in one run: ``step`` with inputs already on the device, ``step`` with the
inputs copied from host memory and the states copied back every call (what a
numpy training loop pays), the same for a 1080-beam scan over 270 deg (rmax
10 m) up to N = 4096, and the CPU module on all of this machine's cores. First
it prints the fixed cost of a call (a step of one simulator: the launch and
the two device synchronisations every call makes).
"""

import sys
from pathlib import Path

import numpy as np

import sorvat
from common import median_seconds

F = np.float32
ROOT = Path(__file__).resolve().parent.parent
BEAMS, FOV, RMAX = 1080, F(np.deg2rad(270.0)), F(10.0)


def main():
    try:
        gpu = sorvat.backend("gpu")
    except RuntimeError as e:
        print(f"no GPU benchmark: {e}")
        return 0
    try:
        import cupy
    except ImportError:
        print("no GPU benchmark: CuPy is not installed (it provides the device arrays)")
        return 0

    host = sorvat.backend("cpu")
    path = str(ROOT / "maps" / "floor_plan.png")
    rng = np.random.default_rng(0)
    one = gpu.DiffDriveCircleBatchSim(1)
    u = cupy.zeros((1, 2), F)
    print(f"fixed cost of a call: {median_seconds(lambda: one.step(u, 0.01)) * 1e6:.1f} us")
    print(f"{'N':>8} {'op':>6} {'cpu /s':>12} {'gpu /s':>12} {'gpu+copies /s':>14}")
    for n in (1024, 4096, 16384, 262144):
        states = np.zeros((n, 3), F)
        states[:, 0] = rng.uniform(1.0, 19.0, n)
        states[:, 1] = rng.uniform(1.0, 14.0, n)
        states[:, 2] = rng.uniform(-np.pi, np.pi, n)
        inputs = rng.normal(0.0, 0.5, (n, 2)).astype(F)
        pools = {}
        for name, mod in (("cpu", host), ("gpu", gpu)):
            m = mod.Map.load_image(path, 0.05, 0.0, 0.0, 0.0)
            m.update_dist(2.0)
            pool = mod.DiffDriveCircleBatchSim(n)
            pool.set_map(m)
            pools[name] = (pool, m)
        cpu, _ = pools["cpu"]
        gpu_pool, _ = pools["gpu"]
        cpu.set_state(states)
        gpu_pool.set_state(cupy.asarray(states))
        d_inputs = cupy.asarray(inputs)
        d_states = cupy.zeros((n, 3), F)
        h_states = np.zeros((n, 3), F)

        def gpu_step_copies():
            gpu_pool.step(cupy.asarray(inputs), 0.01)
            gpu_pool.get_state(d_states)
            d_states.get(out=h_states)

        t_cpu = median_seconds(lambda: cpu.step(inputs, 0.01))
        t_gpu = median_seconds(lambda: gpu_pool.step(d_inputs, 0.01))
        t_copy = median_seconds(gpu_step_copies)
        print(f"{n:>8} {'step':>6} {n / t_cpu:>12.3g} {n / t_gpu:>12.3g} {n / t_copy:>14.3g}  sim-steps")

        if n > 4096:
            continue
        scan = np.zeros((n, BEAMS), F)
        d_scan = cupy.zeros((n, BEAMS), F)

        def gpu_scan_copies():
            gpu_pool.get_range(d_scan, BEAMS, FOV, RMAX)
            d_scan.get(out=scan)

        t_cpu = median_seconds(lambda: cpu.get_range(scan, BEAMS, FOV, RMAX), repeats=3)
        t_gpu = median_seconds(lambda: gpu_pool.get_range(d_scan, BEAMS, FOV, RMAX), repeats=3)
        t_copy = median_seconds(gpu_scan_copies, repeats=3)
        rays = n * BEAMS
        print(f"{n:>8} {'scan':>6} {rays / t_cpu:>12.3g} {rays / t_gpu:>12.3g} {rays / t_copy:>14.3g}  rays")
    return 0


if __name__ == "__main__":
    sys.exit(main())
