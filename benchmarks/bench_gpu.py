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
the two device synchronisations every call makes), and the same on a stream
(`stream=`: the launch alone). Then a loop that overlaps rollouts with
learning: a step and a scan of 4096 robots, then a stand-in for a learner's
update (matrix products of CuPy's on another stream), per iteration: with
sorvat's default calls the learner's work and sorvat's wait for each other;
on sorvat's own stream they overlap, and the iteration takes about the longer
of the two. Last, the machine code's instructions per ray of the scan passes
and per step, for this device's architecture, next to the rays/s measured
(needs cuobjdump: the CUDA toolkit's, or PyPI's nvidia-cuda-cuobjdump).
"""

import importlib.util
import sys
import time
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
    own = cupy.cuda.Stream(non_blocking=True)

    def queued_step():
        one.step(u, 0.01, stream=own)
        own.synchronize()

    print(f"fixed cost of a call on a stream (then a wait for it): {median_seconds(queued_step) * 1e6:.1f} us")
    overlap(gpu, cupy, path)
    rays_per_s = {}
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
        rays_per_s[n] = rays / t_gpu
        print(f"{n:>8} {'scan':>6} {rays / t_cpu:>12.3g} {rays / t_gpu:>12.3g} {rays / t_copy:>14.3g}  rays")
    machine_code(gpu, cupy, rays_per_s)
    return 0


def overlap(gpu, cupy, path, n=4096, iterations=20):
    """Seconds per iteration of rollout + learning, sorvat's calls without and
    with a stream of their own, and of each part alone."""
    m = gpu.Map.load_image(path, 0.05, 0.0, 0.0, 0.0)
    m.update_dist(2.0)
    pool = gpu.DiffDriveCircleBatchSim(n)
    pool.set_map(m)
    states = cupy.zeros((n, 3), F)
    states[:, 0], states[:, 1] = 10.0, 7.0
    pool.set_state(states)
    actions = cupy.full((n, 2), 0.1, F)
    scans = cupy.zeros((n, BEAMS), F)
    weights = cupy.random.default_rng(0).standard_normal((2048, 2048), dtype=F)
    sim_stream, learn_stream = cupy.cuda.Stream(non_blocking=True), cupy.cuda.Stream(non_blocking=True)

    def learn():
        with learn_stream:
            w = weights
            for _ in range(8):
                w = w @ weights
                w *= F(1e-3)

    def rollout(stream):
        pool.step(actions, 0.05, stream=stream)
        pool.get_range(scans, BEAMS, FOV, RMAX, stream=stream)

    def timed(body):
        body()
        cupy.cuda.Device().synchronize()
        t0 = time.perf_counter()
        for _ in range(iterations):
            body()
        cupy.cuda.Device().synchronize()
        return (time.perf_counter() - t0) / iterations

    t_learn = timed(learn)
    t_sim = timed(lambda: rollout(sim_stream))
    t_default = timed(lambda: (rollout(None), learn()))
    t_stream = timed(lambda: (rollout(sim_stream), learn()))
    print(f"rollout + learning, {n} robots: rollout alone {t_sim * 1e3:.2f} ms, learning alone "
          f"{t_learn * 1e3:.2f} ms; together {t_default * 1e3:.2f} ms with default calls, "
          f"{t_stream * 1e3:.2f} ms on sorvat's own stream (ideal: {max(t_sim, t_learn) * 1e3:.2f} ms)")


def machine_code(gpu, cupy, rays_per_s):
    """Instructions of the scan passes and steps in this device's machine code."""
    spec = importlib.util.spec_from_file_location("check_device_code", ROOT / "scripts" / "check_device_code.py")
    check = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(check)
    major, minor = cupy.cuda.Device().compute_capability[:-1], cupy.cuda.Device().compute_capability[-1]
    arch = f"sm_{major}{minor}"
    try:
        code = check.sass_functions(gpu.__file__, arch)
    except Exception as e:  # no cuobjdump, or no machine code for this architecture (PTX only)
        print(f"no instruction counts for {arch}: {e}")
        return
    if not code:
        print(f"no machine code for {arch} in the module (the driver compiles its PTX)")
        return
    counts = {label: len(lines) for label, lines in code.items()}
    common = counts.get("RangeEachBody DiffDrive Circle")
    finish = counts.get("RangeFinishBody DiffDrive Circle")
    step = counts.get("StepBody DiffDrive Circle")
    setup, jump, hit = check.ray_path(code["RangeEachBody DiffDrive Circle"])
    print(f"machine code ({arch}), static instructions: common scan pass {common}, finishing pass {finish}, "
          f"step {step} (differential drive, circle); a ray that hits after k jumps runs {setup} + {jump} k + "
          f"{hit}; rays/s measured: " + ", ".join(f"{n}: {r:.3g}" for n, r in rays_per_s.items()))


if __name__ == "__main__":
    sys.exit(main())
