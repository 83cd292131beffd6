"""Step throughput of the pools against vectorised numpy versions of the same models.

Run: .venv/bin/python benchmarks/bench_step.py [--models diffdrive,bicycle,bicycledyn]
                                               [--per-core] [--against DIR] [--rounds R]
Prints ns per simulator-step for sorvat and numpy, their ratio, and the
per-call cost of step at N = 1. --per-core instead prints the CPU time of
one thread per vehicle-step at N = 16,384, each model in its own process;
with --against DIR (a folder holding another build's sorvat package, as
`pip install --target DIR` makes it) both builds run in interleaved rounds
and their ratio is printed.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys

import numpy as np

import sorvat
from common import Progress, median_seconds

F = np.float32


def numpy_diff_drive(x, u, dt):
    v = np.clip(u[:, 0], F(-0.5), F(2.0))
    w = np.clip(u[:, 1], F(-2.0), F(2.0))
    th = x[:, 2]
    x[:, 0] += dt * v * np.cos(th)
    x[:, 1] += dt * v * np.sin(th)
    x[:, 2] += dt * w


def _rates(u, v, delta, dt, dmin, dmax, rmin, rmax, amin, amax, vmin, vmax):
    rate = np.clip(u[:, 0], rmin, rmax)
    p = delta + dt * rate
    rate = np.where(p > dmax, (dmax - delta) / dt, rate)
    rate = np.where(p < dmin, (dmin - delta) / dt, rate)
    acc = np.clip(u[:, 1], amin, amax)
    s = v + dt * acc
    acc = np.where(s < vmin, (vmin - v) / dt, acc)
    acc = np.where(s > vmax, (vmax - v) / dt, acc)
    return rate, acc


def numpy_bicycle(x, u, dt, a=F(0.15875), b=F(0.17145)):
    psi, v, delta = x[:, 2], x[:, 3], x[:, 4]
    rate, acc = _rates(u, v, delta, dt, F(-0.4189), F(0.4189), F(-3.2), F(3.2),
                       F(-9.51), F(9.51), F(-1.0), F(10.0))
    l = a + b
    t = np.tan(delta)
    beta = np.arctan2(b * t, l)
    d = np.stack([v * np.cos(psi + beta), v * np.sin(psi + beta), v / l * t, acc, rate], axis=1)
    x += dt * d


def numpy_bicycle_dyn(x, u, dt):
    a, b, h, m, I, mu, Cf, Cr = map(F, (0.15875, 0.17145, 0.074, 3.74, 0.04712, 1.0489, 4.718, 5.4562))
    psi, v, delta, r, beta = x[:, 2], x[:, 3], x[:, 4], x[:, 5], x[:, 6]
    rate, acc = _rates(u, v, delta, dt, F(-0.4189), F(0.4189), F(-3.2), F(3.2),
                       F(-5.0), F(3.0), F(0.0), F(3.0))
    l = a + b
    kin = v < 1
    t = np.tan(delta)
    beta_k = np.arctan2(b * t, l)
    ang = psi + np.where(kin, beta_k, beta)
    Ff = F(9.81) * b - h * acc
    Fr = F(9.81) * a + h * acc
    vs = np.where(kin, F(1), v)
    r_dyn = (-mu * m / (vs * l * I) * (a * a * Cf * Ff + b * b * Cr * Fr) * r
             + mu * m / (l * I) * ((b * Cr * Fr - a * Cf * Ff) * beta + a * Cf * Ff * delta))
    b_dyn = ((mu / (vs * vs * l) * (b * Cr * Fr - a * Cf * Ff) - 1) * r
             - mu / (vs * l) * (Cr * Fr + Cf * Ff) * beta + mu / (vs * l) * Cf * Ff * delta)
    r_kin = acc / l * t + v * rate / (l * np.cos(delta) ** 2)
    d = np.stack([v * np.cos(ang), v * np.sin(ang), np.where(kin, v / l * t, r),
                  acc, rate, np.where(kin, r_kin, r_dyn), np.where(kin, F(0), b_dyn)], axis=1)
    x += dt * d


MODELS = {
    "diffdrive": (sorvat.DiffDriveCircleBatchSim, 3, numpy_diff_drive),
    "bicycle": (sorvat.BicycleCircleBatchSim, 5, numpy_bicycle),
    "bicycledyn": (sorvat.BicycleDynCircleBatchSim, 7, numpy_bicycle_dyn),
}
SIZES = {
    "diffdrive": [1, 64, 1024, 16384, 262144, 1048576],
    "bicycle": [1024, 16384, 1048576],
    "bicycledyn": [1024, 16384, 1048576],
}


def bench(name):
    cls, dim, ref = MODELS[name]
    rng = np.random.default_rng(0)
    print(f"\n{name}: step, ns per simulator-step (median)")
    print(f"{'N':>9} {'sorvat':>10} {'numpy':>10} {'numpy/sorvat':>13}")
    for n in SIZES[name]:
        pool = cls(n)
        x0 = np.zeros((n, dim), F)
        x0[:, 3 if dim > 3 else 0] = rng.uniform(0, 2, n)
        pool.set_state(x0)
        u = rng.uniform(-1, 1, (n, 2)).astype(F)
        x = x0.copy()
        t_s = median_seconds(lambda: pool.step(u, F(0.01)))
        t_n = median_seconds(lambda: ref(x, u, F(0.01)))
        print(f"{n:>9} {t_s / n * 1e9:>10.2f} {t_n / n * 1e9:>10.2f} {t_n / t_s:>13.1f}")
        if n == 1:
            print(f"          per-call cost of step at N = 1: {t_s * 1e6:.3f} us")
    if name == "diffdrive":
        n = SIZES[name][-1]
        pool = cls(n)
        u = np.zeros((n, 2), F)
        t = median_seconds(lambda: pool.step(u, F(0.01)))
        record = 48  # bytes of one DiffDrive/circle record, read and written
        moved = n * (2 * record + 8)
        print(f"          N = {n}: {moved / t / 1e9:.1f} GB/s moved (records read+written, inputs read)")


def per_core_worker(name):
    """CPU ns of one thread per vehicle-step at N = 16,384 (median of 5
    stretches of 0.2 s of process time), printed as JSON."""
    import time

    cls, dim, _ = MODELS[name]
    n = 16384
    rng = np.random.default_rng(0)
    pool = cls(n)
    x0 = np.zeros((n, dim), F)
    x0[:, 3 if dim > 3 else 0] = rng.uniform(0, 2, n)
    pool.set_state(x0)
    u = rng.uniform(-1, 1, (n, 2)).astype(F)
    for _ in range(20):
        pool.step(u, F(0.01))
    stretches = []
    for _ in range(5):
        t0, k = time.process_time(), 0
        while time.process_time() - t0 < 0.2:
            pool.step(u, F(0.01))
            k += 1
        stretches.append((time.process_time() - t0) / k / n * 1e9)
    print(json.dumps({"ns": statistics.median(stretches), "module": sorvat.__file__}))


def per_core(models, against, rounds):
    builds = [("this", None)] + ([("against", against)] if against else [])
    print(f"one thread, CPU time per vehicle-step at N = 16384, median of {rounds} interleaved rounds")
    progress = Progress(len(models) * rounds, "bench_step")
    for name in models:
        times = {tag: [] for tag, _ in builds}
        for r in range(rounds):
            for tag, path in (builds if r % 2 == 0 else builds[::-1]):
                env = dict(os.environ, OMP_NUM_THREADS="1")
                if path:
                    env["PYTHONPATH"] = os.path.abspath(path)
                out = subprocess.run([sys.executable, __file__, "--per-core-worker", name], env=env, cwd="/",
                                     capture_output=True, text=True, check=True)
                times[tag].append(json.loads(out.stdout)["ns"])
            progress.step(f"{name}, round {r + 1}")
        this = statistics.median(times["this"])
        line = f"{name:>11}: {this:6.2f} ns"
        if against:
            other = statistics.median(times["against"])
            line += f"   {against}: {other:6.2f} ns   ({other / this:.2f}x faster here)"
        print(line)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--models", default="diffdrive,bicycle,bicycledyn")
    p.add_argument("--per-core", action="store_true")
    p.add_argument("--against", default=None)
    p.add_argument("--rounds", type=int, default=6)
    p.add_argument("--per-core-worker", default=None, help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.per_core_worker:
        per_core_worker(args.per_core_worker)
        return
    if args.per_core or args.against:
        per_core(args.models.split(","), args.against, args.rounds)
        return
    print(f"OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', '(default)')}, cores={os.cpu_count()}")
    for name in args.models.split(","):
        bench(name)


if __name__ == "__main__":
    main()
