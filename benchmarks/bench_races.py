"""Races: environment steps per second of cars that see and hit each other,
against the numpy add-on way, in one run.

Run: .venv/bin/python benchmarks/bench_races.py

For one race of 2, 16 and 64 cars on the shipped track (54 beams over
270 deg, rmax 6 m), driven by pure pursuit at spread speeds, with the
environment's default car and with the "f1tenth" preset (``--cars``):

- sorvat: ``RacingVectorEnv(n, cars_per_race=n)``, the cars a group of the
  pool (the other cars' bodies are measured by the scans and checked for
  collisions inside the batch calls);
- numpy add-on: ``RacingVectorEnv(n)`` with the cars alone in the pool, then
  what a user adds in numpy to get the same: every beam intersected with
  every edge of every other car's body (ray-segment), the smaller range
  kept, and the bodies checked pairwise for overlap (separating axes).

The F1TENTH gym's whole set-up (``preset="f1tenth"``: its car, controller,
Dict observation, 1080-beam lidar and 0.01 s step) at 1, 2, 16 and 64 cars
against the flat step of the same race, per CPU-second.

Also the single-car environment (``cars_per_race=1``, N = 1 and 1024) in
this build and, when ``SORVAT_BASELINE_PYTHON`` names the Python of an
environment with an earlier build, in that one: the throughput without races
should not change.
"""

import os
import subprocess
import sys

import numpy as np
from gymnasium.vector import AutoresetMode

from common import Progress, median_seconds
from sorvat.envs import RacingVectorEnv

F = np.float32


def bodies(states, footprint):
    """(n, 4, 2) corners of the car bodies (footprint: ("polygon", xs, ys)) in the world."""
    c, s = np.cos(states[:, 2])[:, None], np.sin(states[:, 2])[:, None]
    xs, ys = np.asarray(footprint[1], np.float64)[None], np.asarray(footprint[2], np.float64)[None]
    return np.stack([states[:, :1] + c * xs - s * ys, states[:, 1:2] + s * xs + c * ys], axis=2)


def addon(env, obs, hits):
    """The numpy add-on: other cars in the scans (obs[:, :beams], in place)
    and car-to-car overlaps (hits |= ...)."""
    st = env.states.astype(np.float64)
    n, beams = len(st), env.beams
    corners = bodies(st, env.footprint)
    p, q = corners, np.roll(corners, -1, axis=1)  # edges p -> q, (n, 4, 2)
    ang = st[:, 2:3] + np.linspace(-float(env.fov) / 2, float(env.fov) / 2, beams)[None]
    d = np.stack([np.cos(ang), np.sin(ang)], axis=2)  # (n, B, 2)
    o = st[:, None, None, None, :2]  # (n, 1, 1, 1, 2)
    e = (q - p)[None, None]  # (1, 1, n, 4, 2)
    w = p[None, None] - o  # (n, 1, n, 4, 2)
    dd = d[:, :, None, None, :]  # (n, B, 1, 1, 2)
    den = dd[..., 0] * e[..., 1] - dd[..., 1] * e[..., 0]
    with np.errstate(divide="ignore", invalid="ignore"):
        t = (w[..., 0] * e[..., 1] - w[..., 1] * e[..., 0]) / den
        u = (w[..., 0] * dd[..., 1] - w[..., 1] * dd[..., 0]) / den
    t = np.where((t >= 0) & (u >= 0) & (u <= 1), t, np.inf)
    t[np.arange(n), :, np.arange(n)] = np.inf  # not its own body
    np.minimum(obs[:, :beams], t.min(axis=(2, 3)).astype(F), out=obs[:, :beams])
    # separating axes: the edge normals of both bodies
    normals = np.stack([-(q - p)[..., 1], (q - p)[..., 0]], axis=2)  # (n, 4, 2)
    axes = np.concatenate([normals[:, None].repeat(n, 1), normals[None].repeat(n, 0)], axis=2)  # (n, n, 8, 2)
    pa = np.einsum("ijak,ick->ijac", axes, corners)  # car i's corners on the axes
    pb = np.einsum("ijak,jck->ijac", axes, corners)
    apart = (pa.max(3) < pb.min(3)) | (pb.max(3) < pa.min(3))
    overlap = ~apart.any(axis=2)
    np.fill_diagonal(overlap, False)
    hits |= overlap.any(axis=1)


def race_rates(n, vehicle="default"):
    speeds = np.linspace(1.5, 2.5, n)
    car = {} if vehicle == "default" else {"vehicle": vehicle}  # (an earlier build knows only its own car)
    ours = RacingVectorEnv(n, cars_per_race=n, action_form="f1tenth", autoreset_mode=AutoresetMode.NEXT_STEP,
                           start_gap=1.0, **car)
    alone = RacingVectorEnv(n, action_form="f1tenth", autoreset_mode=AutoresetMode.NEXT_STEP, **car)
    for env in (ours, alone):
        env.reset(seed=0, options={"poses": ours.pose_at(-np.arange(n) * 1.0)})

    def actions(env):
        a = env.pure_pursuit(speed=2.0)
        a[:, 1] = speeds
        return a

    def step_ours():
        ours.step(actions(ours))

    def step_addon():
        obs, reward, terminated, truncated, info = alone.step(actions(alone))
        addon(alone, obs, info["collided"])

    t_ours, t_addon = [], []
    for _ in range(5):  # alternate, so that a busy spell of the machine hits both
        t_ours.append(median_seconds(step_ours, repeats=3))
        t_addon.append(median_seconds(step_addon, repeats=3))
    return n / np.median(t_ours), n / np.median(t_addon)


SINGLE = """
import numpy as np, sys
sys.path.insert(0, {bench!r})
from common import median_seconds
from sorvat.envs import RacingVectorEnv
for n in (1, 1024):
    env = RacingVectorEnv(n)
    env.reset(seed=0)
    a = np.zeros((n, 2), np.float32)
    print(n, n / median_seconds(lambda: env.step(a), repeats=5))
"""


def single_rates(python):
    out = subprocess.run([python, "-c", SINGLE.format(bench=os.path.dirname(os.path.abspath(__file__)))],
                         capture_output=True, text=True, check=True, cwd="/").stdout
    return {int(a): float(b) for a, b in (line.split() for line in out.split("\n") if line)}


def gym_setup_ratio(n, rounds=5, calls=50):
    """CPU seconds per step of a race of n cars with preset="f1tenth" (the
    gym's car, controller, Dict observation, lidar and step) against the
    same race's flat step (the same car, lidar, step and integrator; rates
    and flat rows), in interleaved rounds."""
    import time

    envs = [RacingVectorEnv(n, cars_per_race=n, preset="f1tenth", max_steps=10**6),
            RacingVectorEnv(n, cars_per_race=n, vehicle="f1tenth", dt=0.01, beams=1080, fov=4.7, rmax=30.0,
                            max_steps=10**6)]
    for env in envs:
        env.reset(seed=0, options={"poses": env.pose_at(-np.arange(n) * 1.0)})
    actions = [np.tile(F([0.0, 1.0]), (n, 1)), np.zeros((n, 2), F)]
    times = [[], []]
    for _ in range(rounds):
        for k in (0, 1):
            t0 = time.process_time()
            for _ in range(calls):
                envs[k].step(actions[k])
            times[k].append((time.process_time() - t0) / calls)
    return float(np.median(times[0])), float(np.median(times[1]))


def main():
    import argparse

    parser = argparse.ArgumentParser()
    parser.add_argument("--cars", nargs="+", default=["default", "f1tenth"], help="vehicles to race")
    args = parser.parse_args()
    progress = Progress(3 * len(args.cars) + 4, "bench_races")
    print("car-steps per second of one race (the env step with pure-pursuit actions)")
    print(f"{'vehicle':>8} {'cars':>6} {'sorvat groups':>14} {'numpy add-on':>13} {'ratio':>7}")
    for vehicle in args.cars:
        for n in (2, 16, 64):
            ours, numpy_way = race_rates(n, vehicle)
            print(f"{vehicle:>8} {n:>6} {ours:>14.0f} {numpy_way:>13.0f} {ours / numpy_way:>6.1f}x")
            progress.step(f"{vehicle}, {n} cars")
    print("\nthe F1TENTH gym's whole set-up (preset='f1tenth') against the flat step of the same race, CPU time")
    print(f"{'cars':>6} {'gym set-up us':>14} {'flat us':>9} {'ratio':>7}   (aim <= 1.25 at 1 and 2 cars)")
    for n in (1, 2, 16, 64):
        gym, flat = gym_setup_ratio(n)
        print(f"{n:>6} {gym * 1e6:>14.1f} {flat * 1e6:>9.1f} {gym / flat:>7.2f}")
        progress.step(f"the gym's set-up, {n} cars")
    print("\nsingle-car racing environment, env steps per second")
    builds = [("this build", sys.executable)]
    if os.environ.get("SORVAT_BASELINE_PYTHON"):
        builds.append(("baseline", os.environ["SORVAT_BASELINE_PYTHON"]))
    for _ in range(2):  # twice each, alternating
        for label, python in builds:
            rates = single_rates(python)
            print(f"{label:>12}: " + ", ".join(f"N={n}: {r:,.0f}" for n, r in rates.items()))


if __name__ == "__main__":
    main()
