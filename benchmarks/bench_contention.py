"""Batch calls on an idle and on a busy machine, with sorvat's default threads,
with one thread, and with an earlier release's settings, all in one run.

Run: .venv/bin/python benchmarks/bench_contention.py [--baseline REV] [--seconds S] [--rounds R]

The busy machine is made here: two processes that spin until the benchmark
stops them. Each configuration runs in its own process, the configurations
alternating within every round, and prints the mean and 90th-percentile time
of one call of:

- step of 16,384 differential-drive robots,
- get_range of 64 vehicles x 1080 beams,
- get_range of one vehicle x 1080 beams,
- step of the navigation vector environment of 1,024 robots.

"earlier" is the release REV (default: the last commit before the worker
pool; OpenMP with its default active wait), built once into build/baseline-REV.
Then, on the idle machine: two Python threads scanning two pools against the
same scans one after the other, and what the calls that run on the calling
thread alone cost.
"""

import argparse
import json
import multiprocessing
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BASELINE = "53641c3"
WORKLOADS = ["step 16384", "scan 64x1080", "scan 1x1080", "nav env 1024"]


def _call_times(fn, seconds):
    fn()
    times = []
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return times


def worker(seconds):
    """Measures the workloads in this process; prints {name: [call times]}."""
    import gymnasium
    import numpy as np

    import sorvat
    import sorvat.envs  # noqa: F401  (registers the environments)
    from sorvat.worlds import world_map

    m = world_map("floor_plan")
    rng = np.random.default_rng(0)

    def fleet(n):
        pool = sorvat.DiffDriveCircleBatchSim(n)
        pool.set_map(m)
        free = np.argwhere(m.occupancy_array() < 0)[rng.integers(0, 1000, n)]
        states = np.zeros((n, 3), np.float32)
        states[:, 0], states[:, 1] = free[:, 1] * m.scale(), free[:, 0] * m.scale()
        states[:, 2] = rng.uniform(-3, 3, n)
        pool.set_state(states)
        return pool

    big = sorvat.DiffDriveCircleBatchSim(16384)
    inputs = rng.uniform(-1, 1, (16384, 2)).astype(np.float32)
    p64, p1 = fleet(64), fleet(1)
    s64, s1 = np.zeros((64, 1080), np.float32), np.zeros((1, 1080), np.float32)
    env = gymnasium.make_vec("sorvat.envs:sorvat/Navigation-v0", num_envs=1024, vectorization_mode="vector_entry_point")
    env.reset(seed=0)
    actions = [env.action_space.sample() for _ in range(16)]
    k = [0]

    def env_step():
        k[0] += 1
        env.step(actions[k[0] % 16])

    calls = {
        "step 16384": lambda: big.step(inputs, 0.01),
        "scan 64x1080": lambda: p64.get_range(s64, 1080, 4.71, 10.0),
        "scan 1x1080": lambda: p1.get_range(s1, 1080, 4.71, 10.0),
        "nav env 1024": env_step,
    }
    print(json.dumps({name: _call_times(fn, seconds) for name, fn in calls.items()}))


def _spin(stop):
    while not stop.is_set():
        pass


def build_baseline(rev):
    """The release `rev` built into build/baseline-<rev> (once); its path."""
    target = ROOT / "build" / f"baseline-{rev}"
    if (target / "sorvat").is_dir():
        return target
    src = ROOT / "build" / f"baseline-{rev}-src"
    src.mkdir(parents=True, exist_ok=True)
    archive = subprocess.run(["git", "-C", str(ROOT), "archive", rev], check=True, capture_output=True).stdout
    subprocess.run(["tar", "-x", "-C", str(src)], input=archive, check=True)
    print(f"building release {rev} into {target} (once) ...", flush=True)
    subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--no-build-isolation", "--no-deps",
                    "--target", str(target), str(src)], check=True)
    return target


def run_config(config, baseline, seconds):
    env = {k: v for k, v in os.environ.items() if k not in ("OMP_NUM_THREADS", "OMP_WAIT_POLICY")}
    if config == "one thread":
        env["OMP_NUM_THREADS"] = "1"
    if config == "earlier":
        env["PYTHONPATH"] = str(baseline)
    out = subprocess.run([sys.executable, __file__, "--worker", "--seconds", str(seconds)], env=env,
                         cwd=str(ROOT / "benchmarks"), capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def summary(times):
    times = sorted(times)
    return statistics.fmean(times), times[int(0.9 * (len(times) - 1))]


def two_threads_against_serial(threads, reps=60):
    """Wall time of two Python threads each scanning its own pool, over the
    time of the same scans one after the other (idle machine), with
    set_num_threads(threads)."""
    import threading

    import numpy as np

    import sorvat
    from sorvat.worlds import world_map

    before = sorvat.get_num_threads()
    sorvat.set_num_threads(threads)
    m = world_map("floor_plan")
    pools = []
    for k in range(2):
        pool = sorvat.DiffDriveCircleBatchSim(64)
        pool.set_map(m)
        states = np.zeros((64, 3), np.float32)
        states[:, :2] = 2.0 + k
        states[:, 2] = np.linspace(-3, 3, 64)
        pool.set_state(states)
        pools.append((pool, np.zeros((64, 1080), np.float32)))

    def scans(k):
        pool, out = pools[k]
        for _ in range(reps):
            pool.get_range(out, 1080, 4.71, 10.0)

    ratios = []
    for _ in range(5):
        t0 = time.perf_counter()
        scans(0)
        scans(1)
        serial = time.perf_counter() - t0
        threads = [threading.Thread(target=scans, args=(k,)) for k in range(2)]
        t0 = time.perf_counter()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        ratios.append((time.perf_counter() - t0) / serial)
    sorvat.set_num_threads(before)
    return statistics.median(ratios)


def serial_costs():
    """Median cost of calls small enough to run on the calling thread alone."""
    import numpy as np

    import sorvat
    from common import median_seconds
    from sorvat.worlds import world_map

    m = world_map("floor_plan")
    out = {}
    for n in (1, 1024, 4095):
        pool = sorvat.DiffDriveCircleBatchSim(n)
        u = np.zeros((n, 2), np.float32)
        out[f"step, N = {n}"] = median_seconds(lambda: pool.step(u, 0.01))
    pool = sorvat.DiffDriveCircleBatchSim(1)
    pool.set_map(m)
    pool.set_state(np.float32([[2.0, 2.0, 0.0]]))
    scan = np.zeros((1, 256), np.float32)
    out["get_range, 1 x 256 beams"] = median_seconds(lambda: pool.get_range(scan, 256, 4.71, 10.0))
    hits = np.zeros(1, bool)
    out["collided, N = 1"] = median_seconds(lambda: pool.collided(hits))
    return out


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--seconds", type=float, default=0.6, help="measuring time per workload and run")
    p.add_argument("--rounds", type=int, default=2)
    p.add_argument("--baseline", default=BASELINE, help="the earlier release to compare with")
    args = p.parse_args()
    if args.worker:
        worker(args.seconds)
        return

    baseline = build_baseline(args.baseline)
    configs = ["default", "one thread", "earlier"]
    print(f"{os.cpu_count()} CPUs; earlier release {args.baseline}; {args.rounds} rounds of "
          f"{args.seconds} s per workload")
    results = {}
    for load in ("idle", "busy"):
        stop = multiprocessing.Event()
        hogs = [multiprocessing.Process(target=_spin, args=(stop,)) for _ in range(2 if load == "busy" else 0)]
        for h in hogs:
            h.start()
        try:
            for _ in range(args.rounds):
                for config in configs:
                    for name, times in run_config(config, baseline, args.seconds).items():
                        results.setdefault((load, config, name), []).extend(times)
        finally:
            stop.set()
            for h in hogs:
                h.join()

    print(f"\n{'':14}{'':6}" + "".join(f"{c:>24}" for c in configs))
    print(f"{'':20}" + "".join(f"{'mean / p90 (us)':>24}" for _ in configs))
    for name in WORKLOADS:
        for load in ("idle", "busy"):
            cells = []
            for config in configs:
                mean, p90 = summary(results[(load, config, name)])
                cells.append(f"{mean * 1e6:>11.1f} / {p90 * 1e6:>9.1f}")
            print(f"{name:<14}{load:<6}" + "".join(f"{c:>24}" for c in cells))

    def mean(load, config, name):
        return summary(results[(load, config, name)])[0]

    print("\nAims: busy, default mean <= 1.5 x one-thread mean; idle, default mean <= 1.1 x earlier mean")
    for name in WORKLOADS:
        busy = mean("busy", "default", name) / mean("busy", "one thread", name)
        idle = mean("idle", "default", name) / mean("idle", "earlier", name)
        print(f"  {name:<14} busy default / one thread {busy:5.2f} {'met' if busy <= 1.5 else 'NOT met':>8}"
              f"   idle default / earlier {idle:5.2f} {'met' if idle <= 1.1 else 'NOT met':>8}")
    for load in ("idle", "busy"):
        step = mean(load, "default", "step 16384")
        rays = mean(load, "default", "scan 64x1080")
        print(f"  {load}: {step / 16384 * 1e9:.2f} ns per simulator-step, "
              f"{64 * 1080 / rays / 1e6:.1f} M rays/s (64 x 1080), "
              f"{1080 / mean(load, 'default', 'scan 1x1080') / 1e6:.1f} M rays/s (one scan)")

    print("\nTwo Python threads scanning two pools (64 x 1080 each) against the same scans one after")
    print("the other, idle:")
    ratio = two_threads_against_serial(1)
    print(f"  one thread per call: {ratio:.2f} x the serial time (aim <= 0.6: {'met' if ratio <= 0.6 else 'NOT met'})")
    ratio = two_threads_against_serial(os.cpu_count())
    print(f"  {os.cpu_count()} threads per call:  {ratio:.2f} x (each call alone already uses every core)")
    print("Calls that run on the calling thread alone (median):")
    for name, t in serial_costs().items():
        print(f"  {name:<26} {t * 1e6:8.2f} us")


if __name__ == "__main__":
    main()
