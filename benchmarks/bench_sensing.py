"""Range scans and collision checks on the shipped floor plan (0.05 m per cell).

Run: .venv/bin/python benchmarks/bench_sensing.py

Range: N = 1, 64, 1024 simulators x 1080 beams over 270 deg, rmax 10 m, once
with the vehicles in cluttered places (close to walls and furniture) and once in
open ones. Reports rays per second and nanoseconds per visited cell, where the
visited cells of a beam are the caster's major-axis steps: up to the blocking
cell for a hit, up to the end cell otherwise (derived per beam from its result).
Collision: checks per second for the circle and the 4-vertex polygon.
"""

from pathlib import Path

import numpy as np

import sorvat
from common import median_seconds, visited_cells

F = np.float32
ROOT = Path(__file__).resolve().parent.parent
BEAMS, FOV, RMAX, SCALE = 1080, F(np.deg2rad(270.0)), F(10.0), 0.05


def poses(dist, n, lo, hi, rng):
    j, i = np.nonzero((dist > lo) & (dist <= hi))
    pick = rng.integers(0, len(i), n)
    return np.stack([i[pick] * SCALE, j[pick] * SCALE, rng.uniform(-np.pi, np.pi, n)], 1).astype(F)


def main():
    rng = np.random.default_rng(0)
    m = sorvat.Map.load_image(str(ROOT / "maps" / "floor_plan.png"), SCALE, 0.0, 0.0, 0.0)
    m.update_dist(10.0)
    dist = np.array(m.get_dist())
    print(f"map {m.width()} x {m.height()} cells at {SCALE} m; {BEAMS} beams over 270 deg, rmax {RMAX} m")
    print(f"{'place':>10} {'N':>6} {'mean range':>11} {'Mrays/s':>9} {'cells/ray':>10} {'ns/cell':>8}")
    for place, lo, hi in [("cluttered", 0.25, 0.6), ("open", 1.8, 10.0)]:
        for n in (1, 64, 1024):
            pool = sorvat.DiffDriveCircleBatchSim(n)
            pool.set_map(m)
            state = poses(dist, n, lo, hi, rng)
            pool.set_state(state)
            scan = np.zeros((n, BEAMS), F)
            t = median_seconds(lambda: pool.get_range(scan, BEAMS, FOV, RMAX))
            cells = visited_cells(state, scan, FOV, RMAX, SCALE)
            print(f"{place:>10} {n:>6} {scan.mean():>10.2f}m {n * BEAMS / t / 1e6:>9.2f} "
                  f"{cells / (n * BEAMS):>10.1f} {t / cells * 1e9:>8.3f}")
    print("\ncollision checks (N = 65536, mixed places)")
    n = 65536
    state = poses(dist, n, 0.0, 10.0, rng)
    poly = sorvat.collision.Polygon()
    poly.set_polygon([0.25, -0.15, -0.15, 0.25], [0.12, 0.12, -0.12, -0.12])
    for name, pool in [("circle", sorvat.DiffDriveCircleBatchSim(n)),
                       ("polygon (4 vertices)",
                        sorvat.DiffDrivePolyBatchSim(n, sorvat.dynamics.DiffDrive(), poly))]:
        pool.set_map(m)
        pool.set_state(state)
        hits = np.zeros(n, bool)
        t = median_seconds(lambda: pool.collided(hits))
        print(f"  {name:<22} {n / t / 1e6:8.1f} M checks/s  ({hits.mean() * 100:.0f}% colliding)")


if __name__ == "__main__":
    main()
