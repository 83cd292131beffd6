"""What groups cost: scans and collision checks of a pool whose vehicles see
each other, against the same pool with every vehicle alone.

Run: .venv/bin/python benchmarks/bench_groups.py [--n 1024] [--beams 1080]

The vehicles of each group stand within a few metres of each other on the
shipped track, as the cars of one race do (disc and polygon footprints).
Prints the median call time in groups of 1 to 16 and its ratio to the same
call with every vehicle alone (medians over rounds that alternate the two;
aim for the scan: at most 1.5 for groups of up to 16).
"""

import argparse

import numpy as np

import sorvat
from common import median_seconds
from sorvat.maps import free_positions
from sorvat.worlds import world_map

F = np.float32


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=1024)
    ap.add_argument("--beams", type=int, default=1080)
    args = ap.parse_args()
    n, beams = args.n, args.beams
    m = world_map("track")
    m.update_dist(1.0)
    rng = np.random.default_rng(0)
    free = free_positions(m, 0.3)
    print(f"{n} vehicles on the track, {beams} beams over 270 deg, rmax 10 m; "
          f"{sorvat.get_num_threads()} threads")
    print(f"{'footprint':>9} {'group':>6} {'scan (ms)':>10} {'ratio':>6} {'collided (us)':>14} {'ratio':>6}")
    for kind in ("circle", "polygon"):
        if kind == "circle":
            col = sorvat.collision.Circle()
            col.radius = 0.25
            pool = sorvat.BicycleDynCircleBatchSim(n, sorvat.dynamics.BicycleDynamics(), col)
        else:
            col = sorvat.collision.Polygon()
            col.set_polygon([0.29, -0.29, -0.29, 0.29], [0.15, 0.15, -0.15, -0.15])
            pool = sorvat.BicycleDynPolyBatchSim(n, sorvat.dynamics.BicycleDynamics(), col)
        pool.set_map(m)
        scan, hits = np.zeros((n, beams), F), np.zeros(n, bool)
        for group in (1, 2, 4, 8, 16):
            # each group around one free place, members up to 3 m from it
            states = np.zeros((n, 7), F)
            centres = free[rng.integers(0, len(free), n // group)]
            states[:, :2] = np.repeat(centres, group, axis=0) + rng.uniform(-3, 3, (n, 2))
            states[:, 2] = rng.uniform(-np.pi, np.pi, n)
            pool.set_state(states)
            rounds = []  # alone and grouped alternate, so that the machine's drift cancels
            for _ in range(5):
                pool.set_group_size(1)
                alone = [median_seconds(lambda: pool.get_range(scan, beams, 4.71, 10.0), repeats=3),
                         median_seconds(lambda: pool.collided(hits), repeats=3)]
                pool.set_group_size(group)
                grouped = [median_seconds(lambda: pool.get_range(scan, beams, 4.71, 10.0), repeats=3),
                           median_seconds(lambda: pool.collided(hits), repeats=3)]
                rounds.append(grouped + [grouped[0] / alone[0], grouped[1] / alone[1]])
            t_scan, t_hits, r_scan, r_hits = np.median(rounds, axis=0)
            print(f"{kind:>9} {group:>6} {t_scan * 1e3:>10.2f} {r_scan:>6.2f} "
                  f"{t_hits * 1e6:>14.1f} {r_hits:>6.2f}")


if __name__ == "__main__":
    main()
