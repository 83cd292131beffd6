"""Shipping a large map to a Ray actor: the time from ray.put to a map the
actor can use (a collision check on it), and pickle's dumps and loads, for a
4000 x 4000 map with its distance field.

With ``SORVAT_BASELINE_PYTHON`` naming the Python of another build (one
whose package is on its path), the same measurements run alternately in
this build and that one, each in its own process and local Ray cluster, and
the ratios are printed.

    .venv/bin/python benchmarks/bench_map_ship.py [--size 4000] [--rounds 2]
"""

import argparse
import json
import os
import pickle
import statistics
import subprocess
import sys
import time
from pathlib import Path

from common import Progress


def measure(size, repeats):
    """This build's figures (seconds), as a dict."""
    import numpy as np
    import ray
    import sorvat

    rng = np.random.default_rng(0)
    cells = np.full((size, size), -1, np.int8)
    for _ in range(size * size // 5000):
        x, y = rng.integers(0, size - 10, 2)
        cells[y:y + 8, x:x + 8] = 1
    m = sorvat.Map.from_array(cells, 0.05)
    m.update_dist(2.0)

    def timed(fn):
        t0 = time.perf_counter()
        fn()
        return time.perf_counter() - t0

    blob = pickle.dumps(m, protocol=5, buffer_callback=(buffers := []).append)
    dumps = min(timed(lambda: pickle.dumps(m, protocol=5, buffer_callback=[].append)) for _ in range(repeats))
    loads = min(timed(lambda: pickle.loads(blob, buffers=buffers)) for _ in range(repeats))

    @ray.remote(num_cpus=1)
    class User:
        def use(self, shipped):
            pool = sorvat.DiffDriveCircleBatchSim(1)
            pool.set_map(shipped)
            hits = np.zeros(1, bool)
            pool.collided(hits)
            return shipped.width()

        def size_of(self, array):
            return array.nbytes

    ray.init(include_dashboard=False, logging_level="ERROR", log_to_driver=False, num_cpus=2,
             runtime_env={"working_dir": str(Path(__file__).resolve().parent)})
    try:
        actor = User.remote()
        ray.get(actor.use.remote(sorvat.Map.from_array(cells[:8, :8], 0.05)))  # started
        # Alternately, the map and, for Ray's own cost, an array of as many
        # bytes as its cells and skip field (the object store's memory is
        # reused or not alike for both)
        shipped, plain, raw = [], [], np.ones(size * size * 9, np.uint8)
        for _ in range(repeats):
            t0 = time.perf_counter()
            ref = ray.put(m)
            assert ray.get(actor.use.remote(ref)) == size
            shipped.append(time.perf_counter() - t0)
            del ref
            t0 = time.perf_counter()
            ref = ray.put(raw)
            assert ray.get(actor.size_of.remote(ref)) == raw.nbytes
            plain.append(time.perf_counter() - t0)
            del ref
    finally:
        ray.shutdown()
    return {"dumps": dumps, "loads": loads, "put_to_usable": statistics.median(shipped),
            "ray_same_bytes": statistics.median(plain)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", type=int, default=4000)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--measure", action="store_true", help="(internal) print this build's figures as JSON")
    args = ap.parse_args()
    if args.measure:
        print(json.dumps(measure(args.size, args.repeats)))
        return

    builds = [("this build", sys.executable)]
    if os.environ.get("SORVAT_BASELINE_PYTHON"):
        builds.append(("baseline", os.environ["SORVAT_BASELINE_PYTHON"]))
    figures = {name: [] for name, _ in builds}
    progress = Progress(args.rounds * len(builds))
    for _ in range(args.rounds):  # alternating, so that both see the same machine
        for name, python in builds:
            out = subprocess.run([python, __file__, "--measure", "--size", str(args.size), "--repeats",
                                  str(args.repeats)], capture_output=True, text=True, cwd=Path(__file__).parent)
            if out.returncode != 0:
                sys.exit(f"{name} failed:\n{out.stderr}")
            figures[name].append(json.loads(out.stdout.strip().splitlines()[-1]))
            progress.step(name)
    print(f"a {args.size} x {args.size} map with its distance field, medians of {args.rounds} rounds:")
    for name, rounds in figures.items():
        med = {k: statistics.median(r[k] for r in rounds) for k in rounds[0]}
        print(f"  {name}: ray.put to a usable map in an actor {med['put_to_usable'] * 1e3:.0f} ms "
              f"(Ray alone, an array of as many bytes: {med['ray_same_bytes'] * 1e3:.0f} ms); "
              f"pickle dumps {med['dumps'] * 1e3:.0f} ms, loads {med['loads'] * 1e3:.0f} ms")
    if len(builds) == 2:
        floor = [a["ray_same_bytes"] / b["put_to_usable"] for a, b in zip(figures["this build"], figures["baseline"])]
        print(f"  Ray's own transfer of the bytes is {statistics.median(floor):.2f} of the baseline's put to usable")
        for key in ("put_to_usable", "dumps", "loads"):
            ratios = [a[key] / b[key] for a, b in zip(figures["this build"], figures["baseline"])]
            print(f"  {key}: this build / baseline {statistics.median(ratios):.2f} "
                  f"(rounds {min(ratios):.2f}..{max(ratios):.2f})"
                  + ("; aim <= 0.2: " + ("met" if statistics.median(ratios) <= 0.2 else "NOT met")
                     if key == "put_to_usable" else ""))


if __name__ == "__main__":
    main()
